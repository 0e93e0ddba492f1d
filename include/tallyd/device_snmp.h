// SNMP index of device nodes: the driver's major number and the instance.
#pragma once
#include <string>

struct devtree_node;

struct device_snmp {
    std::string ds_name;
    int ds_major = 0;
    device_snmp* ds_next = nullptr;
};

extern device_snmp* device_SNMP_head;

int device_major_number(const char* name);
// Sets the node's "int_snmp_index" to instance + 10000 x the major number of its name.
void device_SNMP_index(devtree_node* node, int instance);

// Forgets every record and restarts the made-up numbers at 1000, so /etc/name_to_major is
// read again: the recovery after a fatal error (a repaired file counts from then on), tests.
void device_snmp_reset();
