#include "store/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "auth/sha256.h"
#include "base/fd.h"
#include "base/limits.h"
#include "base/text.h"
#include "store/fileio.h"
#include "store/paths.h"
#include "store/tmpname.h"
#include "store/walk.h"

// A stored token is at most a lead and a key, or the hex form of one ("x:"): anything longer
// in the area is no token of ours.
static constexpr size_t token_file_max = 4 * object_key_cap + 64;

// True when name is 64 lower-case hex digits: the name of a stored token.
static bool token_id_valid(std::string_view name) {
    if (name.size() != 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int token_store_put(std::string_view token, char id_hex[65]) {
    sha256_hex(token.data(), token.size(), id_hex);
    unique_fd dir(open_area_dir(root_area::tokens, true));
    if (!dir) return -1;
    tmp_name tmp;
    unique_fd f(tmp_create(dir.get(), tmp_kind::token, &tmp));
    if (!f) return -1;
    bool ok = fd_write_all(f.get(), token.data(), token.size());
    if (f.close() != 0) ok = false;
    // A token of the same name is the same token: replacing it renews its time, and a reader
    // meets the old file or the new one, both whole.
    if (ok && rename_replacing({dir.get(), tmp.text}, {dir.get(), id_hex}) == 0) return 0;
    tmp_remove(dir.get(), &tmp);
    return -1;
}

int token_store_get(std::string_view id_hex, std::string* out) {
    if (!token_id_valid(id_hex)) return 0;
    char name[65];
    text_copy(name, id_hex);
    unique_fd f(open_area_file(root_area::tokens, name, O_RDONLY | O_NONBLOCK));
    if (!f) return 0;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        text.append(buf, (size_t)n);
        if (text.size() > token_file_max) return 0;
    }
    // Only the token that bears this name: never a file cut short or put there by hand.
    char check[65];
    sha256_hex(text.data(), text.size(), check);
    if (id_hex != check) return 0;
    *out = std::move(text);
    return 1;
}

void token_store_sweep(time_t now) {
    unique_fd dir(open_area_dir(root_area::tokens, false));
    if (!dir) return;
    std::vector<dir_item> names;
    try {
        if (!list_dir_at(dir.get(), &names)) return;
    } catch (const std::bad_alloc&) {
        return;  // what was not reached waits for a later start
    }
    for (const dir_item& it : names) {
        long max_age = token_id_valid(it.name) ? list_token_stale_seconds
                       : tmp_name_kind(it.name) == tmp_kind::token ? tmp_stale_seconds
                                                                     : -1;
        struct stat st;
        if (max_age < 0 || fstatat(dir.get(), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if ((long long)now - (long long)st.st_mtime > max_age) unlinkat(dir.get(), it.name.c_str(), 0);
    }
}
