#include "store/tmpname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/random.h"

// Shared by every kind of temporary name, so no two names of one process share a SEQ.
static std::atomic<uint64_t> s_seq{0};

// The leads of the kinds, spelled once for the names and their parser.
#define TMP_UPLOAD_LEAD ".upload-"
#define TMP_COMPLETION_LEAD ".mpu-"
#define TMP_SIDECAR_LEAD ".meta-"
#define TMP_TOKEN_LEAD ".token-"
#define TMP_TAIL ".tmp"
static constexpr std::string_view tmp_tail = TMP_TAIL;

static const char* lead_of(tmp_kind kind) {
    switch (kind) {
        case tmp_kind::upload: return TMP_UPLOAD_LEAD;
        case tmp_kind::completion: return TMP_COMPLETION_LEAD;
        case tmp_kind::sidecar: return TMP_SIDECAR_LEAD;
        case tmp_kind::token: return TMP_TOKEN_LEAD;
        case tmp_kind::none: break;
    }
    return ".";
}

std::string_view tmp_kind_form(tmp_kind kind) {
    switch (kind) {
        case tmp_kind::upload: return TMP_UPLOAD_LEAD "*" TMP_TAIL;
        case tmp_kind::completion: return TMP_COMPLETION_LEAD "*" TMP_TAIL;
        case tmp_kind::sidecar: return TMP_SIDECAR_LEAD "*" TMP_TAIL;
        case tmp_kind::token: return TMP_TOKEN_LEAD "*" TMP_TAIL;
        case tmp_kind::none: break;
    }
    return "";
}

void tmp_name_next(tmp_kind kind, tmp_name* name) {
    unsigned long long seq = (unsigned long long)(s_seq.fetch_add(1, std::memory_order_relaxed) + 1);
    unsigned long pid = (unsigned long)getpid();
    unsigned long long random = (unsigned long long)random_per_process();
    int n;
    // Object bodies and parts carry the time as well, as they always did.
    if (kind == tmp_kind::upload)
        n = snprintf(name->text, sizeof name->text, TMP_UPLOAD_LEAD "%lld-%lu-%016llx-%llu" TMP_TAIL,
                     (long long)time(nullptr), pid, random, seq);
    else
        n = snprintf(name->text, sizeof name->text, "%s%lu-%016llx-%llu" TMP_TAIL, lead_of(kind), pid, random, seq);
    if (n < 0 || (size_t)n >= sizeof name->text) name->text[0] = '\0';  // cannot happen: the fields are bounded
}

// Tries names until one is free; make(name) creates it, >= 0 on success.
template <class F>
static int tmp_make(tmp_kind kind, tmp_name* name, F make) {
    for (int attempt = 0; attempt < tmp_create_attempts; attempt++) {
        tmp_name_next(kind, name);
        int r = make(name->text);
        if (r >= 0) return r;
        if (errno != EEXIST) break;
    }
    // The name tried belongs to someone else, or to nobody: never to be removed as ours.
    int e = errno;
    name->text[0] = '\0';
    errno = e;
    return -1;
}

int tmp_create(int dir, tmp_kind kind, tmp_name* name) {
    return tmp_make(kind, name, [dir](const char* n) {
        return openat(dir, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
}

int tmp_mkdir(int dir, tmp_kind kind, tmp_name* name) {
    return tmp_make(kind, name, [dir](const char* n) { return mkdirat(dir, n, 0700); }) < 0 ? -1 : 0;
}

// Reads text as the fields of pattern joined by '-': 'S' a decimal number that may carry a
// minus sign (the seconds of a time before 1970), 'D' a decimal number, 'X' 16 lower-case hex
// digits. True when text is exactly that; the value of the first 'D' goes to *first_d.
static bool fields_match(std::string_view text, std::string_view pattern, uint64_t* first_d) {
    size_t i = 0;
    bool have_d = false;
    for (size_t k = 0; k < pattern.size(); k++) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '-') return false;
            i++;
        }
        char f = pattern[k];
        if (f == 'S' && i < text.size() && text[i] == '-') i++;
        size_t start = i;
        uint64_t value = 0;
        if (f == 'X') {
            while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) i++;
            if (i - start != 16) return false;
            continue;
        }
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (uint64_t)(text[i++] - '0');
        if (i == start) return false;
        if (f == 'D' && !have_d) {
            *first_d = value;
            have_d = true;
        }
    }
    return i == text.size();
}

tmp_kind tmp_name_kind(std::string_view name, uint64_t* pid) {
    if (pid) *pid = 0;
    if (name.size() <= tmp_tail.size() || name.substr(name.size() - tmp_tail.size()) != tmp_tail) return tmp_kind::none;
    name.remove_suffix(tmp_tail.size());
    const struct {
        std::string_view lead;
        std::string_view fields;
        bool current;  // the form this build makes, whose first 'D' is the process id
        tmp_kind kind;
    } forms[] = {
        {TMP_UPLOAD_LEAD, "SDXD", true, tmp_kind::upload},       {TMP_UPLOAD_LEAD, "SDD", false, tmp_kind::upload},
        {TMP_COMPLETION_LEAD, "DXD", true, tmp_kind::completion}, {TMP_COMPLETION_LEAD, "DD", false, tmp_kind::completion},
        {TMP_SIDECAR_LEAD, "DXD", true, tmp_kind::sidecar},       {TMP_SIDECAR_LEAD, "DD", false, tmp_kind::sidecar},
        {TMP_TOKEN_LEAD, "DXD", true, tmp_kind::token},
    };
    for (const auto& f : forms) {
        uint64_t first_d = 0;
        if (name.substr(0, f.lead.size()) == f.lead && fields_match(name.substr(f.lead.size()), f.fields, &first_d)) {
            if (pid && f.current) *pid = first_d;
            return f.kind;
        }
    }
    return tmp_kind::none;
}

void tmp_remove(int dir, tmp_name* name) {
    if (name->text[0] && dir >= 0) unlinkat(dir, name->text, 0);
    name->text[0] = '\0';
}
