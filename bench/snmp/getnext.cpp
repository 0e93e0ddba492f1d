// snmp_getnext: GETNEXT requests per second against one subtree of an agent. Each request
// carries one variable and asks for the one after the last answer; at the end of the
// subtree it starts again at its root, so any number of requests walk it over and over.
//
//   snmp_getnext HOST:PORT COMMUNITY ROOT-OID REQUESTS
//
// Prints "requests seconds per-second variables-in-subtree" (-1 for the last when the
// requests ended before the subtree did).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: snmp_getnext HOST:PORT COMMUNITY ROOT-OID REQUESTS\n");
        return 2;
    }
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    setenv("MIBS", "", 1);
    init_snmp("snmp_getnext");
    oid root[MAX_OID_LEN];
    size_t root_len = MAX_OID_LEN;
    if (!read_objid(argv[3], root, &root_len)) {
        std::fprintf(stderr, "snmp_getnext: bad OID %s\n", argv[3]);
        return 2;
    }
    long total = std::atol(argv[4]);
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    s.peername = argv[1];
    s.community = reinterpret_cast<u_char*>(argv[2]);
    s.community_len = std::strlen(argv[2]);
    s.timeout = 2000000;
    s.retries = 1;
    netsnmp_session* ss = snmp_open(&s);
    if (!ss) {
        snmp_sess_perror("snmp_getnext", &s);
        return 1;
    }
    std::vector<oid> at(root, root + root_len);
    long in_subtree = 0, first_round = -1;
    auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < total; ++n) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
        snmp_add_null_var(pdu, at.data(), at.size());
        netsnmp_pdu* response = nullptr;
        int status = snmp_synch_response(ss, pdu, &response);
        if (status != STAT_SUCCESS || !response || response->errstat != SNMP_ERR_NOERROR) {
            std::fprintf(stderr, "snmp_getnext: request %ld failed\n", n);
            return 1;
        }
        netsnmp_variable_list* v = response->variables;
        bool inside = v->type != SNMP_ENDOFMIBVIEW &&
                      snmp_oidtree_compare(root, root_len, v->name, v->name_length) == 0;
        if (inside) {
            at.assign(v->name, v->name + v->name_length);
            ++in_subtree;
        } else {
            at.assign(root, root + root_len);
            if (first_round < 0) first_round = in_subtree;
        }
        snmp_free_pdu(response);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    snmp_close(ss);
    std::printf("%ld %.3f %.0f %ld\n", total, seconds, static_cast<double>(total) / seconds,
                first_round);
    return 0;
}
