// Parts that POST reports as failed (or unused, blacklisted, redlisted) while the firmware
// still lists them: one node per unit, carrying POST's word, and the library keeps serving.
// Every component of a board that has firmware nodes is swept through the codes, each time
// through a whole first cycle.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "domain_builder.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"
#include "platform/zephr1.h"

namespace {

// Board 0 with everything the firmware can show: four processors, a memory unit with four
// non-empty groups, a PCI controller (0) with a card and an SBus controller (1) with a card
// in each of its four slots.
const char* const firmware = R"(/dts-v1/;
/ {
    name = "QRVX,Corvane-Frame-9000";
    handoff {
        name = "post-handoff";
        post-to-zfw = "BVPOST_2ZFW", [00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
            00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
            00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00],
            /bits/ 16 <0x0088 0x8888 0x0888 0x8888 0x8888 0x0088 0x0088 0x8888 0x8888 0x8888>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>, /bits/ 16 <0 0 0 0 0 0 0 0 0 0>,
            /bits/ 16 <0 0 0 0 0 0 0 0 0 0>;
    };
    cpu@0 { name = "QRVX,Helixcore-II"; device_type = "cpu"; board# = <0>; xpb-portid = <0>; };
    cpu@1 { name = "QRVX,Helixcore-II"; device_type = "cpu"; board# = <0>; xpb-portid = <1>; };
    cpu@2 { name = "QRVX,Helixcore-II"; device_type = "cpu"; board# = <0>; xpb-portid = <2>; };
    cpu@3 { name = "QRVX,Helixcore-II"; device_type = "cpu"; board# = <0>; xpb-portid = <3>; };
    mem-unit@0 {
        name = "mem-unit";
        board# = <0>;
        size = <0x20000000 0x20000000 0x20000000 0x20000000>;
    };
    pci@0 {
        name = "pci";
        board# = <0>;
        xpb-portid = <0x20>;
        scsi@1 { name = "QRVX,glm"; device_type = "scsi-2"; reg = <0x800 0>; };
    };
    sbus@0 {
        name = "sbus";
        board# = <0>;
        xpb-portid = <0x21>;
        card@0 { name = "esp"; reg = <0 0x800000>; };
        card@1 { name = "QRVX,hme"; device_type = "network"; reg = <1 0x8c00000>; };
        card@2 { name = "QRVX,socal"; reg = <2 0>; };
        card@3 { name = "fas"; reg = <3 0x8800000>; };
    };
};
)";

// Position of each 16-bit word within a board's entry, in the order the firmware text above lays
// them out. first_cycle_with multiplies it by two to get a byte offset, so the order of the
// enumerators must follow the record.
enum word_index { STATUS, PROCS, ZAT, HUL, VOG, RIMLANE, IOCTRLS, SLOTS0, SLOTS1, MEMGROUPS };

// One component code of board 0's entry: word, component position.
struct component {
    // Only labels the failing case in the trace.
    const char* what;
    word_index word;
    // Which four-bit code of the word, counted from the lowest bits: 0 is the last hex digit.
    int index;
};

// Codes whose word is expected on a processor, controller or memory unit although the firmware
// lists it as present; with the other codes those nodes read "Good". Slots use a narrower set that
// leaves out 0.
bool placeholder_code(int code) { return code == 0 || code == 3 || code == 4 || code == 5; }

// Every cached node of that name, whatever its table.
std::vector<const cache_node*> cached(const std::string& name) {
    // Collects duplicates instead of stopping at the first hit, so a unit that got both a firmware
    // node and a placeholder shows up as size 2.
    std::vector<const cache_node*> out;
    for (const cache_table* t = global_cache; t; t = t->next)
        for (const cache_node* n = t->first; n; n = n->next)
            if (n->name == name) out.push_back(n);
    return out;
}

// Finds nodes by a property value when the number wanted is not in a known name; nodes without the
// property are passed over.
std::vector<const cache_node*> cached_with(const char* prop, const std::string& value) {
    std::vector<const cache_node*> out;
    for (const cache_table* t = global_cache; t; t = t->next)
        for (const cache_node* n = t->first; n; n = n->next)
            if (const cache_prop* p = get_cache_prop(n, prop); p && p->p_value == value)
                out.push_back(n);
    return out;
}

std::string status_of(const cache_node* n) {
    const cache_prop* p = get_cache_prop(n, "post-status");
    // A missing property becomes a value that differs from the expected words, so the comparison
    // fails readably instead of dereferencing null.
    return p ? p->p_value : "<none>";
}

class FailedParts : public ::testing::Test {
protected:
    void SetUp() override {
        // The device tree is built once per test; its bytes are read back so that each cycle can
        // patch a copy.
        d.supported_identity().bootnode(firmware);
        std::ifstream in(d.real("/dev/bootnode.dtb"), std::ios::binary);
        dtb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void TearDown() override { reset_library(); }

    // Board 0's entry with one component code changed; false when the cycle ended fatally.
    bool first_cycle_with(const component& c, int code) {
        // Patching a copy keeps codes from earlier cases out of this one: all other components
        // stay at their initial code.
        std::string blob = dtb;
        int node = fdt_path_offset(blob.data(), "/handoff");
        int len = 0;
        auto* record =
            static_cast<unsigned char*>(fdt_getprop_w(blob.data(), node, "post-to-zfw", &len));
        // EXPECT, not ASSERT, because ASSERT needs a function returning void; the null check after
        // it does the early return.
        EXPECT_EQ(static_cast<std::size_t>(len), P2ZFW_SIZE);
        if (record == nullptr) return false;
        unsigned char* word = record + P2ZFW_BOARD_OFFSET + 2 * c.word;
        // The record's words are big-endian, so they are put together and written back byte by
        // byte, whatever the host's order.
        unsigned value = (word[0] << 8) | word[1];
        // Clears the component's four bits, then sets the new code: 0x8888 with index 2 and code 3
        // goes through 0x8088 to 0x8388. The length stays the same, so nothing else in the blob
        // moves.
        value = (value & ~(0xFu << (4 * c.index))) | (static_cast<unsigned>(code) << (4 * c.index));
        word[0] = static_cast<unsigned char>(value >> 8);
        word[1] = static_cast<unsigned char>(value);
        // The reset must come before do_main, or nodes cached by the previous case would still be
        // there and this would not be a first cycle.
        reset_library();
        d.file("/dev/bootnode.dtb", blob).use();
        clear_log();
        try {
            do_main(0);
        } catch (const fatal_error&) {
            return false;
        }
        return true;
    }

    domain d;
    std::string dtb;
};

// The sweep makes 33 components times 16 codes, 528 full cycles.
TEST_F(FailedParts, EveryComponentCodeKeepsOneNodePerUnit) {
    // Board and memory unit share the status word, as its two lowest codes.
    std::vector<component> components = {{"board", STATUS, 0}, {"memory unit", STATUS, 1}};
    // Each count is the number of codes in use in that word: 0x0888 gives three, 0x0088 two.
    const struct {
        const char* what;
        word_index word;
        int count;
    } words[] = {{"processor", PROCS, 4}, {"zat", ZAT, 3},        {"hul", HUL, 4},
                 {"vog", VOG, 4},         {"rimlane", RIMLANE, 2}, {"controller", IOCTRLS, 2},
                 {"slot of 0", SLOTS0, 4}, {"slot of 1", SLOTS1, 4}, {"group", MEMGROUPS, 4}};
    for (const auto& w : words)
        for (int i = 0; i < w.count; ++i) components.push_back({w.what, w.word, i});

    for (const component& c : components) {
        for (int code = 0; code < 16; ++code) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.index) + ", code " +
                         std::to_string(code));
            // A cycle that ended early leaves no complete cache to examine, so the test stops
            // here.
            ASSERT_TRUE(first_cycle_with(c, code)) << log_text();
            EXPECT_EQ(log_text(), "");
            const std::string text = bdan_string(static_cast<unsigned>(code));
            // What a placeholder would have said is on the firmware's node.
            const std::string expect = placeholder_code(code) ? text : "Good";
            ASSERT_EQ(cached("system-board(0)").size(), 1u);
            // False only for the board's own code when it is neither 0 nor 8.
            const bool board_shown = c.word != STATUS || c.index != 0 || code == 0 || code == 8;
            // The board node carries the word for every code, with no fallback to "Good".
            if (c.word == STATUS && c.index == 0) {
                EXPECT_EQ(status_of(cached("system-board(0)")[0]), text);
            }
            if (!board_shown) continue;
            // The zat, hul, vog and rimlane codes match no branch here; for them the checks above
            // suffice: the cycle completes, logs nothing and leaves one board node.
            if (c.word == STATUS && c.index == 1) {
                ASSERT_EQ(cached("mem-unit(0)").size(), 1u);
                EXPECT_EQ(status_of(cached("mem-unit(0)")[0]), expect);
            } else if (c.word == PROCS) {
                auto cpus = cached("cpu-unit(" + std::to_string(c.index) + ")");
                ASSERT_EQ(cpus.size(), 1u);
                EXPECT_EQ(status_of(cpus[0]), expect);
            } else if (c.word == IOCTRLS) {
                auto ctrls = cached_with("io-controller-num", "0." + std::to_string(c.index));
                ASSERT_EQ(ctrls.size(), 1u);
                EXPECT_EQ(status_of(ctrls[0]), expect);
            } else if (c.word == SLOTS0 || c.word == SLOTS1) {
                const int k = c.word == SLOTS0 ? 0 : 1;
                // Named by board, controller and slot: SLOTS1 with index 2 is io-adaptor(0.1.2).
                auto adaptors =
                    cached("io-adaptor(0." + std::to_string(k) + "." + std::to_string(c.index) + ")");
                // Controller 0 (PCI) has its one card in slot 0; SBus has one in every slot.
                const bool card = k == 1 || c.index == 0;
                const bool placeholder = code == 3 || code == 4 || code == 5;
                // Slot 2 of controller 0 is empty: code 4 gives one placeholder node, code 8 none.
                // In slot 0, code 4 must still give one node, not a second beside the card.
                ASSERT_EQ(adaptors.size(), card || placeholder ? 1u : 0u);
                if (!adaptors.empty()) {
                    EXPECT_EQ(status_of(adaptors[0]), placeholder ? text : "Good");
                }
            } else if (c.word == MEMGROUPS) {
                auto groups = cached("mem-group(0." + std::to_string(c.index) + ")");
                ASSERT_EQ(groups.size(), 1u);
                // Groups show the word for all sixteen codes, not just the placeholder ones.
                EXPECT_EQ(status_of(groups[0]), text);
            }
        }
    }
}

}  // namespace
