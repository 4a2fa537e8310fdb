#pragma once

// Arithmetic on non-negative decimal digit strings (most significant digit first), the
// magnitude part of Quantity. A value is digits * 10^exp.

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvix::kube::decimal {

void MulSmall(std::string& digits, std::uint32_t m);
// Divides in place; returns the remainder. Leading zeros of the quotient are removed.
std::uint32_t DivSmall(std::string& digits, std::uint32_t d);
void AddOne(std::string& digits);
// Moves trailing zeros into the exponent.
void StripTrailingZeros(std::string& digits, std::int64_t& exp);
// Compares digits_a * 10^exp_a with digits_b * 10^exp_b; neither may have leading zeros.
int CmpMag(std::string_view a, std::int64_t exp_a, std::string_view b, std::int64_t exp_b);
std::string AddMag(std::string_view a, std::string_view b);
// a - b for a >= b.
std::string SubMag(std::string_view a, std::string_view b);

}  // namespace trelvix::kube::decimal
