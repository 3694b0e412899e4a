/*
 * Copies the process environment once into a map from name to value, from which get looks up
 * single variables.
 */
#include "platform/environment.h"

#include <cstring>

extern char** environ;

namespace kivo::platform {

Environment Environment::from_process()
{
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // An entry with no '=' is skipped. The first '=' splits name from value, so "A=b=c" gives
        // the name "A" and the value "b=c".
        if (!equals)
            continue;
        // emplace does not overwrite, so when a name appears twice the first entry wins.
        values.emplace(std::string(static_cast<const char*>(*entry), equals), std::string(equals + 1));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::get(const std::string& name) const
{
    auto found = m_values.find(name);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

} // namespace kivo::platform
