// Listing continuation tokens too long to hand out whole, kept under the storage root rather
// than in one process's memory: a token one server hands out works on every server sharing
// the root, and after a restart. Each is the file root/.s3meta/.tokens/<SHA-256 hex of the
// token>, holding the token's bytes.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

// Stores token under the hex of its SHA-256 (into id_hex): written under a temporary name
// made exclusively, then renamed into place, so that a reader on any server meets it whole;
// storing it again renews its time. 0, or -1 when it cannot be stored.
[[nodiscard]] int token_store_put(std::string_view token, char id_hex[65]);
// Reads the token stored under id_hex into *out: 1 when found whole (its SHA-256 is id_hex),
// else 0 (out untouched).
int token_store_get(std::string_view id_hex, std::string* out);
// Removes the tokens last stored more than list_token_stale_seconds before now, and token
// temporaries older than tmp_stale_seconds (a crash's); run by every start.
void token_store_sweep(time_t now);
