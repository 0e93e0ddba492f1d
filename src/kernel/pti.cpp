// The instance table: /etc/path_to_inst by driver instance and by physical path.
#include "tallyd/pti.h"

const char* ptifile = "/etc/path_to_inst";
file_data ptibuf;
pti_info** pinfolist = nullptr;
int pti_entries = 0;
hash_t pti_by_ni = nullptr;
hash_t pti_by_nbs = nullptr;

void free_pti(void* entry) { delete static_cast<pti_info*>(entry); }
