#pragma once
// Small text rules shared by the control point's readers.
#include <cstdint>
#include <string>

namespace upnp {

// Leading spaces skipped, optional sign, leading decimal digits; 0 without digits; saturates at the 32-bit limits.
int32_t intValue(const std::string& text);
// The same, saturating at the 64-bit limits.
int64_t int64Value(const std::string& text);
// "h:m:s" to seconds, each field from its leading digits; not three fields: 0.
int32_t hmsToSeconds(const std::string& text);
// Escapes & < > " ' for element text and attribute values.
std::string xmlEscape(const std::string& text);
bool equalsIgnoreCase(const std::string& a, const std::string& b);
// Seconds since 1970 on the wall clock.
double nowSince1970();

} // namespace upnp
