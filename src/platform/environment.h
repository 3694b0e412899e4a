#pragma once

#include <map>
#include <optional>
#include <string>

namespace kivo::platform {

// A snapshot of environment variables. Logic reads the environment only through one of these,
// so tests can pin it.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> values)
        : m_values(std::move(values))
    {
    }

    [[nodiscard]] static Environment from_process();

    // Absent and empty are different: an empty value is present.
    [[nodiscard]] std::optional<std::string> get(const std::string& name) const;
    [[nodiscard]] bool contains(const std::string& name) const { return m_values.contains(name); }
    void set(const std::string& name, std::string value) { m_values[name] = std::move(value); }
    void unset(const std::string& name) { m_values.erase(name); }
    [[nodiscard]] const std::map<std::string, std::string>& values() const { return m_values; }

private:
    std::map<std::string, std::string> m_values;
};

} // namespace kivo::platform
