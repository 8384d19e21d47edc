#include "platform/qsettings_preferences.hpp"

#include <fcntl.h>

#include <filesystem>

#include "model/files.hpp"

namespace vigilorb::platform {

namespace {
QString keyOf(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// The preferences name the relay address and sequence numbers: private to the user. QSettings
// creates its file with the umask's permissions but keeps those of a file that exists, so the
// file is put in place (or narrowed) before QSettings first writes it.
void makePrivate(const QString& fileName) {
    std::filesystem::path file = fileName.toStdString();
    if (!files::createPrivateFolder(file.parent_path())) return;  // QSettings reports its own failure
    files::FileDescriptor created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, files::privateFileMode));
    if (created.get() < 0) files::makeFilePrivate(file);
}
}  // namespace

QSettingsPreferences::QSettingsPreferences()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, "VigilorbCompanion", "VigilorbCompanion") {
    makePrivate(settings_.fileName());
}

QSettingsPreferences::QSettingsPreferences(const QString& file) : settings_(file, QSettings::IniFormat) {
    makePrivate(settings_.fileName());
}

std::optional<std::string> QSettingsPreferences::string(std::string_view key) const {
    auto v = settings_.value(keyOf(key));
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

// The INI format keeps values as text, so "true"/"false" and numbers come back as strings;
// the conversions accept exactly what the setters wrote.
std::optional<bool> QSettingsPreferences::boolean(std::string_view key) const {
    auto v = settings_.value(keyOf(key));
    if (!v.isValid()) return std::nullopt;
    auto text = v.toString();
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<long long> QSettingsPreferences::integer(std::string_view key) const {
    auto v = settings_.value(keyOf(key));
    if (!v.isValid()) return std::nullopt;
    bool ok = false;
    auto n = v.toString().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

void QSettingsPreferences::setString(std::string_view key, std::string_view value) {
    settings_.setValue(keyOf(key), QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    settings_.sync();
}

void QSettingsPreferences::setBoolean(std::string_view key, bool value) {
    settings_.setValue(keyOf(key), value);
    settings_.sync();
}

void QSettingsPreferences::setInteger(std::string_view key, long long value) {
    settings_.setValue(keyOf(key), QString::number(value));
    settings_.sync();
}

void QSettingsPreferences::remove(std::string_view key) {
    settings_.remove(keyOf(key));
    settings_.sync();
}

}  // namespace vigilorb::platform
