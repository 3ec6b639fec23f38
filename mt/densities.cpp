/*
 * Lists the density codes a drive takes, as JSON and as text, and decides which code setdensity
 * accepts. Both listings put the default code 0 first and the loaded cartridge's code after it.
 * Without a cartridge the JSON leaves the second entry out, while the text gives it a row that
 * says so.
 */
#include "mt/densities.h"

#include "mt/reports.h"

namespace zrt::mt {
namespace {

constexpr std::uint8_t kDefaultDensity = 0;

std::string code_label(std::uint32_t code) { return "density " + hex(code, 2); }

}  // namespace

nlohmann::json densities_json(std::optional<std::uint8_t> mounted) {
    nlohmann::json codes =
        nlohmann::json::array({{{"code", kDefaultDensity}, {"meaning", "default"}}});
    if (mounted) codes.push_back({{"code", *mounted}, {"meaning", "cartridge"}});
    return {{"densities", codes}};
}

std::string densities_text(std::optional<std::uint8_t> mounted) {
    std::string text =
        text_line(code_label(kDefaultDensity), "the drive's default: the loaded cartridge's own");
    if (mounted) {
        text += text_line(code_label(*mounted),
                          "the loaded cartridge's, the one density the drive writes on it");
    } else {
        text += text_line("cartridge", "none: its density code shows once one is loaded");
    }
    return text;
}

std::optional<std::string> density_refusal(std::uint32_t asked,
                                           std::optional<std::uint8_t> mounted) {
    // Without a cartridge, 0 is the one code accepted. With 0x25 mounted, 0x25 and 0 give nullopt
    // and 0x24 gets the refusal below.
    if (asked == kDefaultDensity || (mounted && asked == *mounted)) return std::nullopt;
    return "the drive writes one density on a cartridge" +
           (mounted ? " (this one's is " + hex(*mounted, 2) + ")" : std::string()) +
           " and the driver sets no other: setdensity takes " +
           (mounted ? hex(*mounted, 2) + " or 0" : std::string("0")) +
           " (see 'densities'), and changes nothing";
}

}  // namespace zrt::mt
