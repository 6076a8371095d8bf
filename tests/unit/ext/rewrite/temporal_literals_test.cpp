// DATE and TIMESTAMP literal texts as the integers an exact set stores.

#include <gtest/gtest.h>

#include "ext/rewrite/temporal_literals.hpp"

namespace tavix_ext {
namespace {

TEST(TemporalLiterals, PlainLiteralsGiveDaysAndMicroseconds) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 10957 days lead to 2000-01-01, then 31 for January and 29 for February, as 2000 is a leap
    // year.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(-1, 12, 31), -719529); // proleptic, year 0 is a leap year

    const struct {
        const char* text;
        // Months and days may be written without a leading zero, and trailing spaces are allowed.
        long long days;
    } dates[] = {{"2024-01-31", 19753}, {"2024-02-29", 19782}, {"1970-1-1", 0}, {"2024-01-31  ", 19753},
                 {"-0001-12-31", -719529}, {"0000-03-01", -719468}};
    for (const auto& d : dates) {
        // Starts as false, so the parser has to set it itself on success.
        bool ok = false;
        EXPECT_EQ(parse_date_days(d.text, ok), d.days) << d.text;
        EXPECT_TRUE(ok) << d.text;
    }
    const struct {
        const char* text;
        // 2024-01-31 is day 19753, or 1706659200 seconds; 12:30 adds 45000 and .5 adds 500000
        // microseconds. A seventh fraction digit is accepted when it is 0, since nothing is lost.
        long long us;
    } stamps[] = {{"2024-01-31 12:30:00.5", 1706704200500000LL},
                  {"2024-01-31T12:30", 1706704200000000LL},
                  {"2024-01-31", 1706659200000000LL},
                  {"1970-01-01 00:00:00.000001", 1},
                  {"1970-01-01 00:00:00.1234560", 123456},
                  {"1969-12-31 23:59:59.999999", -1}};
    for (const auto& t : stamps) {
        bool ok = false;
        EXPECT_EQ(parse_timestamp_us(t.text, ok), t.us) << t.text;
        EXPECT_TRUE(ok) << t.text;
    }
}

TEST(TemporalLiterals, AnythingElseIsNotAPlainLiteral) {
    // Days a month lacks are errors to DuckDB, so they are refused here too.
    for (const char* text : {"2024-13-01", "2024-00-10", "2024-01-32", "2023-02-29", "2024-04-31", "2024/01/31",
                             "2024-01", "", "2024-01-31x", " 2024-01-31", "infinity", "9999999-01-01"}) {
        // Starts as true, so the parser has to clear it. The returned number is ignored, as it has
        // no meaning after a refusal.
        bool ok = true;
        parse_date_days(text, ok);
        EXPECT_FALSE(ok) << text;
    }
    // Stricter than dates in one respect: a trailing space is refused here. A seventh fraction
    // digit other than 0 is refused too, because microseconds cannot hold it.
    for (const char* text : {"2024-01-31 24:00:00", "2024-01-31 12:60", "2024-01-31 12:30:60", "2024-01-31 12",
                             "2024-01-31 12:30:00.0000001", "2024-01-31 12:30:00+00", "2024-01-31 12:30:00 ",
                             "2024-02-30 00:00:00", "2024-01-31 1:2:3.x"}) {
        bool ok = true;
        parse_timestamp_us(text, ok);
        EXPECT_FALSE(ok) << text;
    }
}

} // namespace
} // namespace tavix_ext
