// The configuration every layer reads: the storage root, the keys, the bind address and the
// port. Every s_ variable here is defined in config.cc.
//
// Written only by a start, under the lifecycle's lock, before the listening thread exists
// and while no connection thread lives; connection threads read it without a lock.
#pragma once
#include "base/limits.h"

extern char s_storage_root[storage_root_cap];
extern char s_access_key[key_cap];
extern char s_secret_key[key_cap];
extern char s_bind_addr[bind_addr_cap];
extern int s_port;

// True when both keys are set and requests must be signed.
inline bool auth_enabled() { return s_access_key[0] != '\0' && s_secret_key[0] != '\0'; }
