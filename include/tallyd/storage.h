// Root identity, and the storage-device handler registry.
#pragma once
#include <cstdint>

struct devtree_node;

extern "C" std::int32_t samplecount;

devtree_node* attach_root_info(devtree_node* root);
const char* storage_config(const char* value);
