#pragma once
// When a stream of the simulated scene has shown what a test waits for: a
// traced feature reading a value ("Feature=Value", the value as the trace
// prints it), or the frame's brightness inside a range ("mean=LOW..HIGH":
// a mono frame's mean, a Bayer frame's luma). A test then waits for what it
// checks, however many frames a loaded machine delivers before the service
// answers, instead of a number of frames.
#include <map>
#include <optional>
#include <string>

namespace e2e {

class until_condition {
public:
    // Nothing for a text of neither form, or a range that is not LOW <= HIGH.
    static std::optional<until_condition> parse(const std::string& text);

    // `features`: the traced features' values as printed with the frame.
    bool met(const std::map<std::string, std::string>& features, double brightness) const;

private:
    std::string m_feature; // empty: the brightness range
    std::string m_value;
    double m_low = 0;
    double m_high = 0;
};

} // namespace e2e
