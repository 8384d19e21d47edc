#include <gtest/gtest.h>

#include "cli/terminal_pairing.hpp"
#include "qr_decode.hpp"

using namespace vigilorb;
using namespace vigilorb::cli;

namespace {

const security::CompanionIdentity identity{"mac-0f1e2d3c-4b5a-4697-8877-665544332211", "build-box"};
const Date issued = Date::fromReference(800000000);

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// What follows the code on a line: the text beside it.
std::string beside(const std::string& line) {
    auto reset = line.find(resetColours);
    return reset == std::string::npos ? line : line.substr(reset + resetColours.size());
}

}  // namespace

TEST(TerminalPairing, TheCodeDecodesAndItsNotesGoBesideOrBelowAsTheTerminalAllows) {
    struct Case {
        const char* name;
        std::optional<std::string> relay;
        int columns;
        bool beside;
        std::string page;
    } cases[] = {
        {"wide, with a relay", "https://relay.example.org/base", 200, true,
         "On your phone, open https://relay.example.org/base and scan this code"},
        {"wide, without a relay", std::nullopt, 200, true,
         "A Cloud Sync Address is needed to open the pairing page on a phone; set one, then generate a new code."},
        {"80 columns", "https://relay.example.org/base", 80, false,
         "On your phone, open https://relay.example.org/base and scan this code"},
        {"no room at all", std::nullopt, 0, false,
         "A Cloud Sync Address is needed to open the pairing page on a phone; set one, then generate a new code."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto invitation = security::PairingInvitation::generate(identity, c.relay, issued).value();
        auto text = terminalInvitation(invitation, issued + 0.5, "10:42:07", c.columns);
        ASSERT_TRUE(text);
        EXPECT_EQ(test::decodeTerminalQr(*text, codeColours, resetColours), invitation.qrPayload().value());
        const std::vector<std::string> notes{"Verification code: " + invitation.verificationCode(),
                                             "Expires in 120 seconds (at 10:42:07)", c.page};
        auto shown = lines(*text);
        std::vector<std::string> found;
        if (c.beside) {
            // The first line is the quiet zone's and stays bare; the notes follow it, two spaces out.
            EXPECT_EQ(beside(shown[0]), "");
            for (std::size_t i = 1; i <= notes.size(); ++i) found.push_back(beside(shown[i]).substr(2));
            EXPECT_EQ(beside(shown[notes.size() + 1]), "");
        } else {
            for (const auto& line : shown) {
                if (line.find(codeColours) != std::string::npos) {
                    EXPECT_EQ(beside(line), "");
                }
            }
            found.assign(shown.end() - static_cast<std::ptrdiff_t>(notes.size()), shown.end());
        }
        EXPECT_EQ(found, notes);
    }
}
