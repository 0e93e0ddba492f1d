// Physical-view data: which picture stands for a node ("image_name"), where it goes on its
// parent's picture ("pdistr") and which views it has ("view_points"), for the console.
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "platform/board_zephr1.h"
#include "platform/zephr1.h"

namespace {

// The property keys are spelt once here because several branches and functions write them.
const char* const image_name = "image_name";
const char* const pdistr = "pdistr";
const char* const view_points = "view_points";

// Source name and lines of this file's assertion reports.
constexpr const char* SOURCE = "pv_zephr1";
constexpr int LINE_BOARD_NUM = 79;
constexpr int LINE_UNIT = 86;
constexpr int LINE_DIMM_REF = 99;

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A fibre-channel host adaptor shows as such whatever maker's prefix its driver has.
bool is_fibre_channel(const devtree_node* card) {
    // A null card, from an adaptor without children, simply does not count as fibre channel.
    return card && (starts_with(card->dt_name, "QRVX,soc") || starts_with(card->dt_name, "soc"));
}

// The decimal number right after the dot at `dot`; false when there is no digit there.
bool number_after(const std::string& text, std::size_t dot, int& out) {
    // Must come before the addition below: npos + 1 wraps to 0, so parsing would start at the
    // beginning of the text and return the board number.
    if (dot == std::string::npos) return false;
    const char* start = text.c_str() + dot + 1;
    char* end = nullptr;
    // Parsing stops at the first character that is not a digit, so "3.1.2" with the dot at index 1
    // gives 1. When nothing is parsed, end stays at start and out is left alone.
    long value = std::strtol(start, &end, 10);
    if (end == start) return false;
    out = static_cast<int>(value);
    return true;
}

// The position names bus, controller and slot: "sbus", 1 and 0 give "sbus-card-1.0".
void set_card_data(devtree_node* adaptor, const char* image, const char* bus, int k, int s) {
    devtree_addprop(adaptor, image_name, image);
    devtree_addprop(adaptor, pdistr,
                    std::string(bus) + "-card-" + std::to_string(k) + "." + std::to_string(s));
}

// Sets the unit's own picture, then hands each controller's adaptors to the routine for the unit's
// bus. The counts those routines return are added up and stored as text on both the unit and its
// parent.
devtree_node* attach_io_unit(devtree_node* unit) {
    const std::string* type = devtree_getval(unit, "device_type");
    // A unit without a "device_type" is treated as SBus.
    bool pci = type && *type == "pci";
    devtree_addprop(unit, pdistr, "io-unit");
    devtree_addprop(unit, image_name, pci ? "pci" : "sbus");
    int cards = 0;
    // The unit's bus decides for every controller under it.
    for (devtree_node* ctrl = unit->dt_child; ctrl; ctrl = ctrl->dt_next) {
        devtree_addprop(ctrl, image_name, "-");
        // A controller without adaptors has its "-" picture by now and adds nothing to the total.
        if (ctrl->dt_child == nullptr) continue;
        cards += pci ? attach_pci_images_zephr1(ctrl->dt_child)
                     : attach_sbus_images_zephr1(ctrl->dt_child);
    }
    std::string count = std::to_string(cards);
    devtree_addprop(unit, "number_IO_cards", count);
    if (unit->dt_parent) devtree_addprop(unit->dt_parent, "number_IO_cards", count);
    return unit;
}

}  // namespace

// Chooses by name, and the first match wins. "system" is compared whole, so "system-board" goes on
// to its own branch; the other kinds match by prefix. A node of no listed kind is left unchanged.
// Names must already have been cleaned by walk_pp_tree_zephr1, or a processor is not recognised.
devtree_node* attach_pvdata_zephr1(devtree_node* node) {
    if (node == nullptr) return node;
    const std::string& name = node->dt_name;
    if (name == "system") {
        devtree_addprop(node, image_name, "chassis_dom");
        devtree_addprop(node, view_points, "front rear");
    } else if (starts_with(name, "system-board")) {
        const std::string* num = devtree_getval(node, "board-num");
        tallyd_assert(num != nullptr, "kp != NULL", SOURCE, LINE_BOARD_NUM);
        // Board number "5" gives the position "sb5".
        std::string position = "sb" + *num;
        devtree_addprop(node, image_name, "system-board");
        devtree_addprop(node, pdistr, position);
        devtree_addprop(node, view_points, "top");
    } else if (starts_with(name, "cpu-unit")) {
        const std::string* unit = devtree_getval(node, "unit");
        // The value comes from clean_up_names, which derives it from the processor's "xpb-portid".
        tallyd_assert(unit != nullptr, "kp != NULL", SOURCE, LINE_UNIT);
        // "unit" is board.position; without a dot there is no position to give.
        std::size_t dot = unit->find('.');
        // A unit of "3.1" gives "proc1"; the board part is dropped because the position is
        // relative to the parent's picture.
        std::string position = dot == std::string::npos ? "" : "proc" + unit->substr(dot + 1);
        devtree_addprop(node, image_name, "cpu-unit");
        if (!position.empty()) devtree_addprop(node, pdistr, position);
    } else if (starts_with(name, "mem-unit")) {
        devtree_addprop(node, image_name, "mem-unit");
        devtree_addprop(node, pdistr, "mem-unit");
    } else if (starts_with(name, "mem-group")) {
        devtree_addprop(node, image_name, "-");
    } else if (starts_with(name, "dimm(")) {
        const std::string* ref = devtree_getval(node, "board_reference_number");
        tallyd_assert(ref != nullptr, "kp", SOURCE, LINE_DIMM_REF);
        // The board reference is itself the position, with no prefix added as for boards and
        // processors.
        std::string position = *ref;
        devtree_addprop(node, image_name, "dimm");
        devtree_addprop(node, pdistr, position);
    } else if (starts_with(name, "io-unit")) {
        attach_io_unit(node);
    }
    return node;
}

int attach_sbus_images_zephr1(devtree_node* first_adaptor) {
    int count = 0;
    for (devtree_node* ad = first_adaptor; ad; ad = ad->dt_next) {
        // Counted before the slot is looked up, so an adaptor without a usable "scard-num" is in
        // the total but gets no picture or position.
        ++count;
        int k = 0, s = 0;
        if (get_ctrl_slot(ad, &k, &s) != 0) continue;
        const char* image = "dwis";
        // The first child alone decides the picture, and its modules get theirs in the same step.
        if (is_fibre_channel(ad->dt_child)) {
            attach_fibmod_images(ad->dt_child);
            image = "fibchan";
        }
        set_card_data(ad, image, "sbus", k, s);
    }
    return count;
}

int attach_pci_images_zephr1(devtree_node* first_adaptor) {
    int count = 0;
    for (devtree_node* ad = first_adaptor; ad; ad = ad->dt_next) {
        ++count;
        int k = 0, s = 0;
        if (get_ctrl_slot(ad, &k, &s) != 0) continue;
        // Each placed PCI card gets this one picture; unlike on SBus, its children are not looked
        // at.
        set_card_data(ad, "q2100", "pci", k, s);
    }
    return count;
}

// Returns 0 with both outputs set, or 1 with both untouched. In "3.1.2" the dots are at 1 and 3,
// giving controller 1 and slot 2; "3.1" has no second dot and fails.
int get_ctrl_slot(const devtree_node* node, int* controller_out, int* slot_out) {
    const std::string* scard = devtree_getval(node, "scard-num");
    if (scard == nullptr) return 1;
    // b.k.s: a number that lacks its dots has no controller or slot to give.
    std::size_t first = scard->find('.');
    std::size_t second = first == std::string::npos ? first : scard->find('.', first + 1);
    int k = 0, s = 0;
    // Both numbers go to locals first, so a good controller with a bad slot does not leave half a
    // result.
    if (!number_after(*scard, first, k) || !number_after(*scard, second, s)) return 1;
    *controller_out = k;
    *slot_out = s;
    return 0;
}

void attach_fibmod_images(devtree_node* card) {
    if (card == nullptr) return;
    devtree_addprop(card, image_name, "-");
    for (devtree_node* mod = card->dt_child; mod; mod = mod->dt_next) {
        const std::string* slot = devtree_getval(mod, "slot-num");
        // A module needs both a child and a "slot-num" to be shown; slot "0" gives "fibmod-0".
        if (mod->dt_child == nullptr || slot == nullptr) continue;
        std::string position = "fibmod-" + *slot;
        devtree_addprop(mod, image_name, "fibmod");
        devtree_addprop(mod, pdistr, position);
    }
}
