/*
 * Defines the configuration storage, zeroed at start except the loopback bind address.
 */
#include "base/config.h"

char s_storage_root[storage_root_cap];
char s_access_key[key_cap];
char s_secret_key[key_cap];
char s_bind_addr[bind_addr_cap] = "127.0.0.1";
int s_port;
