// Floating-point numbers in the shortest text that reads back to the same
// double, in the two layouts the outputs use (Go's strconv 'g' and 'f' with
// precision -1). Infinities are "+Inf" and "-Inf", not-a-number is "NaN".
#pragma once

#include <string>

namespace nb::base {

// Exponent form ("1e+06", "2.5e-08", at least two exponent digits) when the
// decimal exponent is below -4 or at least 6; plain decimals otherwise:
// "123456", "0.0001", "1.5".
std::string FormatFloatG(double v);
void AppendFloatG(double v, std::string& out);

// Always plain decimals, however long: 1e21 is "1000000000000000000000".
std::string FormatFloatF(double v);
void AppendFloatF(double v, std::string& out);

}  // namespace nb::base
