#include "store/tmpname.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "store/paths.h"

// Shared by every kind of temporary name, so no two names of one process share a SEQ.
static std::atomic<uint64_t> s_seq{0};

uint64_t tmp_next_seq() { return s_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

static unsigned long thread_number() { return (unsigned long)pthread_self(); }

static int tmp_checked(int n, char* out) {
    if (n < 0 || (size_t)n >= path_buf_size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// The three forms, each "<lead>N-N[-N].tmp", spelled once for the names and their parser.
#define TMP_UPLOAD_LEAD ".upload-"
#define TMP_COMPLETION_LEAD ".mpu-"
#define TMP_SIDECAR_LEAD ".meta-"
#define TMP_TAIL ".tmp"
static constexpr std::string_view upload_lead = TMP_UPLOAD_LEAD;
static constexpr std::string_view completion_lead = TMP_COMPLETION_LEAD;
static constexpr std::string_view sidecar_lead = TMP_SIDECAR_LEAD;
static constexpr std::string_view tmp_tail = TMP_TAIL;

int upload_tmp_path(const char* bucket_dir, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%s/" TMP_UPLOAD_LEAD "%lld-%lu-%lu" TMP_TAIL, bucket_dir,
                     (long long)time(nullptr), thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}

int completion_tmp_path(const char* object_path, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%.*s/" TMP_COMPLETION_LEAD "%lu-%lu" TMP_TAIL,
                     (int)path_dir_len(object_path), object_path, thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}

int sidecar_tmp_path(const char* sidecar_path, char out[path_buf_size]) {
    int n = snprintf(out, path_buf_size, "%.*s/" TMP_SIDECAR_LEAD "%lu-%lu" TMP_TAIL,
                     (int)path_dir_len(sidecar_path), sidecar_path, thread_number(), (unsigned long)tmp_next_seq());
    return tmp_checked(n, out);
}

// True when text is exactly count decimal numbers joined by '-' (with signed_first, the first
// may carry a minus sign: the seconds of a time before 1970).
static bool numbers_joined(std::string_view text, int count, bool signed_first) {
    size_t i = 0;
    for (int k = 0; k < count; k++) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '-') return false;
            i++;
        } else if (signed_first && i < text.size() && text[i] == '-') {
            i++;
        }
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
        if (i == start) return false;
    }
    return i == text.size();
}

tmp_kind tmp_name_kind(std::string_view name) {
    if (name.size() <= tmp_tail.size() || name.substr(name.size() - tmp_tail.size()) != tmp_tail) return tmp_kind::none;
    name.remove_suffix(tmp_tail.size());
    const struct {
        std::string_view lead;
        int numbers;
        bool signed_first;
        tmp_kind kind;
    } forms[] = {{upload_lead, 3, true, tmp_kind::upload},
                 {completion_lead, 2, false, tmp_kind::completion},
                 {sidecar_lead, 2, false, tmp_kind::sidecar}};
    for (const auto& f : forms) {
        if (name.substr(0, f.lead.size()) == f.lead &&
            numbers_joined(name.substr(f.lead.size()), f.numbers, f.signed_first))
            return f.kind;
    }
    return tmp_kind::none;
}
