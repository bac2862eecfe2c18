#pragma once
// Enumerations of the GenICam schema's value texts. The numbers are the ones
// the node map stores and compares; the four one-byte types live in node
// records, the others are 32-bit.
#include <array>
#include <cstdint>

namespace GenICam {

enum class Access_t : std::uint8_t { RW = 0, RO = 1, WO = 2 };
enum class CachingMode_t : std::uint8_t { WriteThrough = 0, WriteAround = 1, NoCache = 2 };
enum class DisplayNotation_t : std::int32_t { Automatic = 0, Fixed = 1, Scientific = 2 };
enum class Endianess_t : std::uint8_t { LittleEndian = 0, BigEndian = 1 };
enum class FloatRepresentation_t : std::int32_t { Linear = 0, Logarithmic = 1, PureNumber = 2 };
enum class IntRepresentation_t : std::int32_t {
    Linear = 0,
    Logarithmic = 1,
    Boolean = 2,
    PureNumber = 3,
    HexNumber = 4,
    IPV4Address = 5,
    MACAddress = 6,
};
// Written "-1", "0" and "+1" in a document.
enum class MergePriority_t : std::int32_t { Minus1 = 0, Zero = 1, Plus1 = 2 };
enum class NameSpace_t : std::int32_t { Custom = 0, Standard = 1 };
enum class Sign_t : std::uint8_t { Signed = 0, Unsigned = 1 };
enum class Slope_t : std::int32_t { Increasing = 0, Decreasing = 1, Varying = 2, Automatic = 3 };
enum class StandardNameSpace_t : std::int32_t { None = 0, IIDC = 1, GEV = 2, CL = 3, U3V = 4, CXP = 5, CLHS = 6 };
enum class Visibility_t : std::int32_t { Beginner = 0, Expert = 1, Guru = 2, Invisible = 3 };
enum class YesNo_t : std::int32_t { Yes = 0, No = 1 };

// The 8-4-4-4-12 text form of a GUID, without terminator.
using guid_t = std::array<char, 36>;

static_assert(sizeof(Access_t) == 1 && sizeof(CachingMode_t) == 1 && sizeof(Endianess_t) == 1 && sizeof(Sign_t) == 1);

} // namespace GenICam
