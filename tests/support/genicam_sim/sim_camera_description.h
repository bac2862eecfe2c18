#pragma once
// The register description of the simulated GenICam camera and the
// addresses of its registers; which feature groups it holds is chosen per
// test, so that a test can give a camera exactly the features it needs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace genicam_sim {

// Addresses of the camera's registers (little-endian).
namespace sim_register {
inline constexpr std::uint64_t gain = 0x100;                 // f32
inline constexpr std::uint64_t exposure_time = 0x104;        // f32
inline constexpr std::uint64_t iris = 0x108;                 // u32
inline constexpr std::uint64_t focus = 0x10C;                // u32
inline constexpr std::uint64_t offset_x = 0x110;
inline constexpr std::uint64_t offset_y = 0x114;
inline constexpr std::uint64_t width = 0x118;
inline constexpr std::uint64_t height = 0x11C;
inline constexpr std::uint64_t sensor_width = 0x120;
inline constexpr std::uint64_t sensor_height = 0x124;
inline constexpr std::uint64_t balance_ratio_selector = 0x128;
inline constexpr std::uint64_t balance_ratio = 0x130;        // f32 x 3, by selector
inline constexpr std::uint64_t pixel_format = 0x140;
inline constexpr std::uint64_t ccm_default = 0x150;          // f32 x 9 (CCMDefaultRR ..)
inline constexpr std::uint64_t color_transformation_default = 0x180; // f32 x 9
inline constexpr std::uint64_t user_set_selector = 0x200;
inline constexpr std::uint64_t user_set_load = 0x204;
inline constexpr std::uint64_t user_set_save = 0x208;
inline constexpr std::uint64_t user_set_default = 0x20C;
inline constexpr std::uint64_t file_selector = 0x300;
inline constexpr std::uint64_t file_operation_selector = 0x304;
inline constexpr std::uint64_t file_operation_execute = 0x308;
inline constexpr std::uint64_t file_open_mode = 0x30C;
inline constexpr std::uint64_t file_access_offset = 0x310;
inline constexpr std::uint64_t file_access_length = 0x314;
inline constexpr std::uint64_t file_operation_status = 0x318;
inline constexpr std::uint64_t file_operation_result = 0x31C;
inline constexpr std::uint64_t file_size = 0x320;            // u64
inline constexpr std::uint64_t gain_min = 0x400;             // f32; the limit registers below
inline constexpr std::uint64_t gain_max = 0x404;             // serve pMin and pMax when
inline constexpr std::uint64_t exposure_time_min = 0x408;    // sim_camera_options::limit_registers
inline constexpr std::uint64_t exposure_time_max = 0x40C;    // is set
inline constexpr std::uint64_t iris_min = 0x410;             // u32
inline constexpr std::uint64_t iris_max = 0x414;
inline constexpr std::uint64_t focus_min = 0x418;
inline constexpr std::uint64_t focus_max = 0x41C;
inline constexpr std::uint64_t file_access_buffer = 0x1000;
} // namespace sim_register

// Which parts the description holds.
struct sim_camera_options {
    bool bayer = true;                      // PixelFormat offers BayerRG8 besides Mono8
    bool balance_ratio = true;              // BalanceRatioSelector and BalanceRatio
    bool user_sets = true;                  // UserSetSelector, UserSetLoad, UserSetSave, UserSetDefault
    bool factory_default_formula = true;    // IntSwissKnife IsFactoryDefaultSelected over the selector register
    bool file_access = true;                // the required file-access features
    bool file_access_length = true;         // FileAccessLength
    bool file_access_offset = true;         // FileAccessOffset
    bool ccm_defaults = false;              // CCMDefaultRR .. CCMDefaultBB
    bool color_transformation_defaults = false; // ColorTransformationValue00_Default ..
    bool gain = true;                       // Gain (Float, or Integer with gain_integer)
    bool gain_integer = false;
    bool exposure_time = true;              // ExposureTime (Float)
    bool iris = true;                       // Iris (Integer)
    bool focus = true;                      // Focus (Integer)
    bool analog_category = true;            // AnalogControl
    bool acquisition_category = true;       // AcquisitionControl
    std::string lens_category = "LensControl"; // the category of Iris and Focus
    bool limit_registers = false;           // Min and Max of Gain, ExposureTime, Iris, Focus as registers
    std::optional<double> exposure_inc;     // constant Inc of ExposureTime
    std::optional<double> gain_inc;         // constant Inc of a Float Gain
    // Camera hints as constant Integer (FPS: Float) features, when set.
    std::optional<std::int64_t> exposure_granularity;
    std::optional<double> fps;
    std::optional<std::int64_t> min_vertical_blanking;
    std::optional<std::int64_t> iris_auto_min;
    bool pwm_iris = false;
    std::optional<std::int64_t> focus_auto_min;
    std::optional<std::int64_t> focus_auto_step_divisor;
    std::optional<std::int64_t> focus_auto_sweep_hint;
    std::string extra_xml;                  // further elements, appended as they are
    std::uint32_t file_access_buffer_length = 1024;
    std::array<float, 9> ccm_default{};     // row-major
    std::array<float, 9> color_transformation_default{};
};

// The user sets by selector value, and the camera's files by file selector value.
inline constexpr std::array<const char*, 4> k_user_set_names{"Default", "UserSet1", "UserSet2", "UserSet3"};
inline constexpr std::array<const char*, 3> k_file_names{"UserFile", "DriverFile1", "DriverFile2"};
inline constexpr std::array<const char*, 5> k_file_operations{"Open", "Close", "Read", "Write", "Delete"};

// The camera's register description for those options; valid GenApi 1.1.
std::string make_sim_camera_description(const sim_camera_options& options);

} // namespace genicam_sim
