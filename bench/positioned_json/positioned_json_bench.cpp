// The positioned record reader against the plain strict reader on a hostile receipt: a
// 65,535-byte array of zeros. Prints the figures; the ratio (positioned / plain, median of the
// rounds) comes last. Reading must stay linear: the goal is a ratio of at most 3.

#include "crash/json_records.h"
#include "support/strict_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

template <class F> double median_ms(int rounds, F&& read)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        read();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::string text = "[0";
    while (text.size() + 3 <= 65535)
        text += ",0";
    text += "]";
    const double plain = median_ms(rounds, [&] {
        if (!kivo::support::parse_strict_json(text))
            std::abort();
    });
    const double positioned = median_ms(rounds, [&] {
        if (!kivo::crash::detail::parse_positioned_json(text))
            std::abort();
    });
    std::printf(
        "input: %zu bytes\nplain strict reader: %.3f ms\npositioned reader: %.3f ms\n", text.size(), plain, positioned);
    std::printf("ratio positioned/plain: %.3f\n", positioned / plain);
    return 0;
}
