// RFC 3339 date-times. A text either fails with one of the fixed messages or reads to
// an instant whose "Z" and offset texts read back to the same instant, and writing that
// instant again gives the same texts. Independently, the instant made of the input's
// first twelve bytes (seconds and nanoseconds), when it is one, survives its own texts.
#include "core/datetime.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using orvex::datetime::UtcTime;

void survives_texts(const UtcTime& t, std::string_view origin) {
    const std::string z = orvex::datetime::to_rfc3339_z(t);
    auto from_z = orvex::datetime::parse_rfc3339(z);
    FUZZ_CHECK(from_z.has_value(), std::string(origin) + " -> " + z);
    FUZZ_CHECK(*from_z == t, std::string(origin) + " -> " + z);
    FUZZ_CHECK(orvex::datetime::to_rfc3339_z(*from_z) == z, z);

    const std::string offset = orvex::datetime::to_rfc3339_offset(t);
    auto from_offset = orvex::datetime::parse_rfc3339(offset);
    FUZZ_CHECK(from_offset.has_value(), std::string(origin) + " -> " + offset);
    FUZZ_CHECK(*from_offset == t, std::string(origin) + " -> " + offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = orvex::datetime::parse_rfc3339(text);
    if (parsed) {
        FUZZ_CHECK(*parsed >= UtcTime::min() && *parsed <= UtcTime::max(), text);
        FUZZ_CHECK(parsed->subsec_nanos() < 1'000'000'000u, text);
        survives_texts(*parsed, text);
    } else {
        const std::string_view m = parsed.error().message();
        FUZZ_CHECK(m == "premature end of input" || m == "input contains invalid characters" ||
                       m == "input is out of range" || m == "trailing input",
                   m);
    }

    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    std::memcpy(&seconds, data, std::min<std::size_t>(size, 8));
    if (size > 8) std::memcpy(&nanos, data + 8, std::min<std::size_t>(size - 8, 4));
    // Keep most draws inside the covered years, so that the texts get exercised.
    seconds %= std::int64_t{1} << 40;
    nanos %= 1'100'000'000u;
    if (auto t = UtcTime::from_unix(seconds, nanos)) {
        FUZZ_CHECK(t->unix_seconds() == seconds && t->subsec_nanos() == nanos);
        survives_texts(*t, "from_unix");
    } else {
        FUZZ_CHECK(nanos >= 1'000'000'000u || seconds < UtcTime::min().unix_seconds() ||
                   seconds > UtcTime::max().unix_seconds());
    }
    return 0;
}
