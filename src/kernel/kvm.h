// The cycle's copy of the kernel device tree, taken through the device-information library.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

struct kdevinfo_prop {
    kdevinfo_prop* kp_next = nullptr;
    std::string kp_name;
    std::string kp_value;

    // From a pool of blocks (kernel/block_pool.h): every cycle copies the kernel tree anew.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
};

struct kdevinfo {
    kdevinfo* kd_parent = nullptr;
    kdevinfo* kd_child = nullptr;
    kdevinfo* kd_sibling = nullptr;
    std::string kd_binding_name;
    std::string kd_bus_addr;
    int kd_instance = 0;
    const void* kd_driver_ops = nullptr;  // non-null: a driver is attached
    kdevinfo_prop* kd_props = nullptr;    // only for the st, sd and ssd bindings
    std::string kd_node_name;
    std::optional<std::string> kd_driver_name;  // unset: the library names no driver

    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
};

namespace host {
struct di_node;
struct di_prop;
}  // namespace host

// Levels of the kernel tree that are copied, the root being level 1: node keys are paths,
// so a tree cannot nest without bound. A deeper tree is damaged: its copy is fatal.
constexpr int KDEV_MAX_DEPTH = 1000;

extern kdevinfo* kdev_root_node;
extern host::di_node* di_root_node;  // the library's snapshot, only while do_kdevinfo runs

int do_kdevinfo(int arg);
void build_devs(kdevinfo* parent, kdevinfo* record, host::di_node* node);
void getproplist(kdevinfo_prop** list_out, host::di_node* node);
void getpropdata(kdevinfo_prop* prop, host::di_prop* di_prop);
kdevinfo* kdev_search(kdevinfo* record, const char* binding_name, int instance);
kdevinfo* free_kdevinfo_data(kdevinfo* record);
void freeproplist(kdevinfo_prop* list);
void freepropdata(kdevinfo_prop* prop);
kdevinfo* walk_devs(kdevinfo* record, int level);

// Tests only: release a copy left by a failed cycle, close kernel memory.
void kvm_reset();
