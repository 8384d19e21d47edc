#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model/json.hpp"
#include "store/pace_projection.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;

namespace {

// The tables live in a data file so that every implementation of the projection (the phone
// page's too) runs the same cases.
Json cases(const char* table = "cases") {
    const char* source = std::getenv("VIGILORB_SOURCE_DIR");
    auto text = test::readText(std::filesystem::path(source ? source : ".") / "tests/store/data/pace_projection_cases.json");
    auto doc = json::parse(text);
    if (!doc) throw std::runtime_error("pace_projection_cases.json does not parse");
    return (*doc)[table];
}

std::optional<Date> dateOrNull(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Date::fromReference(j.get<double>());
}

TEST(PaceProjection, Table) {
    auto table = cases();
    ASSERT_FALSE(table.empty());
    for (const auto& c : table) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<store::QuotaSample> readings;
        for (const auto& r : c["readings"])
            readings.push_back({AIProvider::claude, "work", QuotaWindowKind::fiveHour, r["usedPercentage"].get<double>(),
                                r.contains("resetsAt") ? dateOrNull(r["resetsAt"]) : std::nullopt,
                                Date::fromReference(r["capturedAt"].get<double>())});
        auto projection = store::projectPace(readings, Date::fromReference(c["now"].get<double>()));
        const auto& expected = c["expected"];
        if (expected.is_null()) {
            EXPECT_FALSE(projection.has_value());
            continue;
        }
        ASSERT_TRUE(projection.has_value());
        EXPECT_NEAR(projection->percentPerHour, expected["percentPerHour"].get<double>(), 1e-6);
        auto runsOutAt = dateOrNull(expected["runsOutAt"]);
        ASSERT_EQ(projection->runsOutAt.has_value(), runsOutAt.has_value());
        if (runsOutAt) {
            EXPECT_NEAR(projection->runsOutAt->sinceReference, runsOutAt->sinceReference, 1e-3);
        }
        EXPECT_EQ(projection->lastsUntilReset, expected["lastsUntilReset"].get<bool>());
    }
}

TEST(PaceProjection, WindowStartTable) {
    auto table = cases("windowStarts");
    ASSERT_FALSE(table.empty());
    for (const auto& c : table) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto& w = c["window"];
        auto kind = fromRawValue<QuotaWindowKind>(w["kind"].get<std::string>());
        ASSERT_TRUE(kind.has_value());
        QuotaWindow window{*kind, 0, w.contains("resetsAt") ? dateOrNull(w["resetsAt"]) : std::nullopt,
                           w.contains("durationMinutes") ? std::optional(w["durationMinutes"].get<long long>()) : std::nullopt};
        EXPECT_EQ(store::windowStart(window, Date::fromReference(c["now"].get<double>())).sinceReference,
                  c["start"].get<double>());
    }
}

}  // namespace
