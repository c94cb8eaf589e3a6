#include "ops/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "base/config.h"
#include "base/last_error.h"
#include "base/limits.h"
#include "base/stats.h"
#include "base/text.h"
#include "http/response.h"
#include "http/xml.h"
#include "store/dir_cache.h"
#include "store/names.h"
#include "store/paths.h"
#include "store/token_store.h"
#include "store/walk.h"


static constexpr std::string_view lead_key = "k:";
static constexpr std::string_view lead_prefix = "cp:";
static constexpr std::string_view lead_after = "cpafter:";

// Escape capacities of the echoed request values: they were cut on the way in,
// and their echo is cut the same way.
static constexpr size_t esc_prefix_cap = 4352;
static constexpr size_t esc_delimiter_cap = list_delimiter_cap;
static constexpr size_t esc_marker_cap = list_marker_cap;
// Keys, common prefixes and the next token are stored values: their escaped
// form (at most six bytes per byte) is never cut, or a client would be handed a
// key that does not exist or a token that leads back into the page it came from.
static constexpr size_t esc_stored_cap = 6 * (key_max_len + lead_after.size()) + 16;

static bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// A token kept under the root (token_store): "t:" and the SHA-256 hex of the whole token.
static constexpr std::string_view lead_stored = "t:";
// Length of text once every byte but A-Z a-z 0-9 - . _ ~ is percent-encoded, as
// clients send a token back.
static size_t url_encoded_len(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') ? 1 : 3;
    return n;
}

static bool url_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

std::string list_next_marker(const list_params& p, const std::string& last) {
    bool whole = url_encoded_len(last) <= list_token_inline_max;
    if (!p.delimiter[0] && whole) return std::string();
    // With encoding-type=url, a '%' or a '+' in the marker is read one way by clients that decode
    // it (some as a form, '+' as a blank) and another by those that send it back as it came:
    // such a marker goes out stored, as a name that reads the same either way.
    if (whole && !(p.url_encoding && last.find_first_of("%+") != std::string::npos)) return last;
    return list_store_token(last);
}

std::string list_store_token(const std::string& token) {
    char id[65];
    if (token_store_put(token, id) != 0) return std::string();
    return std::string(lead_stored) + id;
}

std::string list_carry_token(const std::string& token) {
    if (token.compare(0, lead_stored.size(), lead_stored) == 0 || url_encoded_len(token) <= list_token_inline_max)
        return token;
    return list_store_token(token);
}

// The full token behind a "t:" id, or "" when it is not (or no longer) stored. A forgotten
// one reads as a plain start key, like any token this server did not hand out.
static std::string stored_token(std::string_view id) {
    std::string token;
    token_store_get(id.substr(lead_stored.size()), &token);
    return token;
}

template <size_t N>
static void copy_param(const char* query, const char* name, char (&out)[N]) {
    std::string_view v;
    if (qfind(query, name, &v)) text_copy(out, v);
}

void list_read_params(const char* query, list_params* p) {
    *p = list_params{};
    std::string_view v;
    p->version = qfind(query, "list-type", &v) && v == "2" ? 2 : 1;
    copy_param(query, "prefix", p->prefix);
    copy_param(query, "delimiter", p->delimiter);
    // A continuation token replaces the marker whenever it is present, also when empty.
    copy_param(query, "marker", p->token);
    bool continued = qfind(query, "continuation-token", &v);
    copy_param(query, "continuation-token", p->token);
    if (qfind(query, "max-keys", &v)) {
        long n = parse_long(v);
        p->max_keys = n > list_max_keys ? list_max_keys : n < 1 ? 1 : n;
    }
    p->url_encoding = qfind(query, "encoding-type", &v) && v == "url";
    pct_decode(p->prefix);
    pct_decode(p->delimiter);
    pct_decode(p->token);
    std::string_view t(p->token);
    if (starts_with(t, lead_stored)) {
        p->resolved = stored_token(t);
        if (!p->resolved.empty()) t = p->resolved;
    }
    if (p->version == 1 && !continued) {
        // A version-1 marker is a key, whatever it looks like: the listing starts after it,
        // and a marker that is a common prefix of the listing skips every key below it.
        p->key_marker = true;
        p->group_skip = p->token[0] != '\0';
        return;
    }
    if (p->version == 2 && qfind(query, "start-after", &v)) {
        p->has_start_after = true;
        text_copy(p->start_after, v);
        pct_decode(p->start_after);
        // start-after names a key as it is: a text that looks like one of our
        // tokens is still just a key. A continuation token, when sent, decides.
        if (!continued) {
            memcpy(p->token, p->start_after, sizeof p->token);
            p->resolved.clear();
            return;
        }
    }
    if (starts_with(t, lead_key)) {
        p->start_at = lead_key.size();
    } else if (starts_with(t, lead_prefix)) {
        p->start_at = lead_prefix.size();
        // The page starts at the common prefix, not after it: a key that ends in
        // the delimiter equals its own common prefix and must not be lost.
        p->start_inclusive = true;
    } else if (starts_with(t, lead_after)) {
        p->start_at = lead_after.size();
        p->group_skip = true;
    }
}

list_pager::list_pager(const list_params& p, list_page* page)
    : prefix_(p.prefix), delim_(p.delimiter), start_(p.start()), group_skip_(p.group_skip),
      inclusive_(p.start_inclusive),
      max_((size_t)p.max_keys), page_(page) {
    // A start key that is itself a common prefix under these parameters names a
    // group of which every key is skipped; the walk then steps over it whole.
    if (group_skip_ && !delim_.empty() && starts_with(start_, prefix_)) {
        std::string_view rem = start_.substr(prefix_.size());
        size_t pos = rem.find(delim_);
        if (pos != std::string_view::npos && pos + delim_.size() == rem.size()) skip_.assign(start_);
    }
}

// Keys beginning with the prefix are contiguous in key order: text greater than
// the prefix that neither begins with it nor leads into it lies past them all.
bool list_pager::beyond_prefix(std::string_view text) const { return text > prefix_; }

list_pager::verdict list_pager::range(std::string_view dir) const {
    if (!prefix_.empty() && !starts_with(dir, prefix_) && !starts_with(prefix_, dir))
        return beyond_prefix(dir) ? stop : skip;
    // Every key in the range lies before the start key unless the start key leads into it.
    if (!start_.empty() && dir < start_ && !starts_with(start_, dir)) return skip;
    if (!skip_.empty() && starts_with(dir, skip_)) return skip;
    return take;
}

list_pager::verdict list_pager::key(std::string_view k) const {
    if (!prefix_.empty() && !starts_with(k, prefix_)) return beyond_prefix(k) ? stop : skip;
    if (!start_.empty() && (inclusive_ ? k < start_ : k <= start_)) return skip;
    if (!skip_.empty() && starts_with(k, skip_)) return skip;
    return take;
}

void list_pager::cut_at(std::string_view k) {
    page_->truncated = true;
    if (!delim_.empty()) {
        size_t pos = k.substr(prefix_.size()).find(delim_);
        if (pos != std::string_view::npos) {
            std::string_view group = k.substr(0, prefix_.size() + pos + delim_.size());
            bool listed = false;
            for (const list_item& it : page_->items)
                if (it.is_prefix && it.key == group) listed = true;
            bool after = listed || (!start_.empty() && group <= start_);
            page_->next_token.assign(after ? lead_after : lead_prefix);
            page_->next_token.append(group);
            return;
        }
    }
    const list_item& last = page_->items.back();
    page_->next_token.assign(last.is_prefix ? lead_after : lead_key);
    page_->next_token.append(last.key);
}

list_pager::verdict list_pager::offer(std::string_view k) {
    if (page_->items.size() >= max_) {
        cut_at(k);
        return stop;
    }
    std::string_view rem = k.substr(prefix_.size());
    size_t pos = delim_.empty() || rem.empty() ? std::string_view::npos : rem.find(delim_);
    if (pos == std::string_view::npos) {
        page_->items.emplace_back();
        page_->items.back().key.assign(k);
        page_->key_count++;
        return take;
    }
    std::string_view group = k.substr(0, prefix_.size() + pos + delim_.size());
    if (group_skip_ && group == start_) return skip;
    const list_item* last = page_->items.empty() ? nullptr : &page_->items.back();
    if (last && last->is_prefix && last->key == group) return skip;
    page_->items.emplace_back();
    page_->items.back().key.assign(group);
    page_->items.back().is_prefix = true;
    // The rest of the group adds nothing while the page has room; once it is
    // full, the next key met decides the cut, so it must still be offered.
    if (page_->items.size() < max_) skip_.assign(group);
    return skip;
}

namespace {
// One directory of the walk: its names in key order and the next one to visit.
struct walk_frame {
    std::shared_ptr<const dir_names> names;
    size_t next = 0;
    size_t path_len = 0;
    size_t rel_len = 0;
};
}  // namespace

// The position in names of the first entry whose keys can reach the page: all
// keys before it lie before the start key or the prefix, which pager.key and
// pager.range would skip one by one. rel is the directory's key text.
static size_t first_candidate(const dir_names& names, std::string_view rel, std::string_view prefix,
                              std::string_view start) {
    size_t at = 0;
    for (std::string_view bound : {prefix, start}) {
        if (bound.size() > rel.size() && starts_with(bound, rel))
            at = std::max(at, names.lower_bound(bound.substr(rel.size())));
    }
    return at;
}

// Opens the walk of one directory; false when it cannot be read.
static bool open_frame(const std::string& dir, std::string_view rel, const list_params& p, walk_frame* f) {
    f->names = dir_cache_names(dir.c_str());
    if (!f->names) return false;
    f->next = first_candidate(*f->names, rel, p.prefix, p.start());
    return true;
}

static void fill_object(const char* path, const struct stat& st, list_item* it) {
    object_file_facts(AT_FDCWD, path, st, &it->size, it->last_modified, it->etag);
}

// Offers the folder object of the directory at path, whose key text is rel (ending in '/').
static list_pager::verdict offer_folder(const std::string& path, const std::string& rel, list_pager* pager,
                                        list_page* page) {
    if (rel.size() > key_max_len) return list_pager::skip;
    list_pager::verdict v = pager->key(rel);
    if (v != list_pager::take) return v;
    char file[path_buf_size];
    struct stat st;
    // One that vanished since the directory was read is no object.
    if (folder_file_path(path.c_str(), file) != 0 || lstat(file, &st) != 0 || !S_ISREG(st.st_mode))
        return list_pager::skip;
    v = pager->offer(rel);
    if (v == list_pager::take) fill_object(file, st, &page->items.back());
    return v;
}

void list_select(const char* bucket_dir, const list_params& p, list_page* page) {
    list_pager pager(p, page);
    std::string path(bucket_dir);
    std::string rel;
    std::vector<walk_frame> frames(1);
    frames[0].path_len = path.size();
    if (!open_frame(path, rel, p, &frames[0])) return;
    while (!frames.empty()) {
        walk_frame& f = frames.back();
        path.resize(f.path_len);
        rel.resize(f.rel_len);
        if (f.next >= f.names->size()) {
            frames.pop_back();
            continue;
        }
        size_t i = f.next++;
        std::string_view name = f.names->name(i);
        // The server's own names (temporary files of writes in progress, folder markers, which
        // stand for their directory's key) are no keys; every other name is, a dotfile's too.
        if (name_is_reserved(name)) continue;
        // A name whose full path would exceed the limit is not listed.
        if (path.size() + 1 + name.size() > path_max_len) continue;
        path.push_back('/');
        path.append(name);
        rel.append(name);
        if (f.names->is_dir(i)) {
            rel.push_back('/');
            list_pager::verdict v = pager.range(rel);
            if (v == list_pager::stop) return;
            if (v == list_pager::skip) continue;
            walk_frame sub;
            sub.path_len = path.size();
            sub.rel_len = rel.size();
            // f is not used past this point: the push may move the frames.
            if (!open_frame(path, rel, p, &sub)) continue;
            // A folder object's key is the directory's own key text, before every key below it.
            if (sub.names->holds_folder() && offer_folder(path, rel, &pager, page) == list_pager::stop) return;
            frames.push_back(std::move(sub));
            continue;
        }
        std::string_view k(rel.data(), std::min(rel.size(), key_max_len));
        list_pager::verdict v = pager.key(k);
        if (v == list_pager::stop) return;
        if (v == list_pager::skip) continue;
        // A name that vanished since the directory was read is no object.
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        v = pager.offer(k);
        if (v == list_pager::stop) return;
        if (v == list_pager::take) fill_object(path.c_str(), st, &page->items.back());
    }
}

void list_url_encode(std::string_view text, std::string* out) {
    out->reserve(out->size() + text.size() * 3);
    for (unsigned char c : text) {
        char escape[3];
        if (url_plain(c))
            out->push_back((char)c);
        else
            out->append(escape, pct_escape(c, escape));
    }
}

namespace {
// Writes the text elements of one document, XML-escaped, or URL-encoded when the
// request asked for encoding-type=url (the encoded form holds nothing to escape).
struct text_writer {
    dynbuf* b;
    bool url;
    std::string enc;
    void put(const char* open, const char* text, size_t cap, const char* close) {
        dynbuf_append(b, open, strlen(open));
        if (url) {
            enc.clear();
            list_url_encode(text, &enc);
            dynbuf_append(b, enc.data(), enc.size());
        } else {
            xml_append_escaped(b, text, cap);
        }
        dynbuf_append(b, close, strlen(close));
    }
};
}  // namespace

void list_write_document(dynbuf* b, const char* bucket, const list_params& p, const list_page& page) {
    text_writer w{b, p.url_encoding, {}};
    text_writer plain{b, false, {}};
    dynbuf_printf(b, S3_XML_PROLOG "<ListBucketResult xmlns=\"" S3_XMLNS "\">\n");
    dynbuf_printf(b, "  <Name>%s</Name>\n", bucket);
    // Version 1 echoes the prefix as given, encoding-type=url or not: clients decode its
    // delimiter, markers and keys, never its prefix. Version 2 encodes it with the rest.
    (p.version == 2 ? w : plain).put("  <Prefix>", p.prefix, esc_prefix_cap, "</Prefix>\n");
    if (p.delimiter[0]) w.put("  <Delimiter>", p.delimiter, esc_delimiter_cap, "</Delimiter>\n");
    if (p.url_encoding) dynbuf_printf(b, "  <EncodingType>url</EncodingType>\n");
    if (p.version != 2) w.put("  <Marker>", p.key_marker ? p.token : p.start(), esc_marker_cap, "</Marker>\n");
    if (p.has_start_after) w.put("  <StartAfter>", p.start_after, esc_marker_cap, "</StartAfter>\n");
    dynbuf_printf(b, "  <KeyCount>%d</KeyCount>\n  <MaxKeys>%ld</MaxKeys>\n  <IsTruncated>%s</IsTruncated>\n",
                  page.key_count, p.max_keys, page.truncated ? "true" : "false");
    for (const list_item& it : page.items) {
        if (it.is_prefix) {
            w.put("  <CommonPrefixes>\n    <Prefix>", it.key.c_str(), esc_stored_cap,
                  "</Prefix>\n  </CommonPrefixes>\n");
            continue;
        }
        w.put("  <Contents>\n    <Key>", it.key.c_str(), esc_stored_cap, "</Key>\n");
        dynbuf_printf(b,
                      "    <LastModified>%s</LastModified>\n    <ETag>\"%s\"</ETag>\n    <Size>%llu</Size>\n"
                      "    <StorageClass>STANDARD</StorageClass>\n",
                      it.last_modified, it.etag, (unsigned long long)it.size);
        // Version 1 entries name their owner, as S3's do; version 2 ones when asked to.
        if (p.version != 2 || p.fetch_owner) xml_append_owner(b, "Owner", 4);
        dynbuf_printf(b, "  </Contents>\n");
    }
    if (page.truncated && !page.next_token.empty()) {
        // Never URL-encoded: the continuation token is opaque to clients, and some decode the
        // version-1 NextMarker while others send it back as it came; one that would read
        // differently decoded (a '%' or '+' in it) goes out stored (list_next_marker).
        const char* open = p.version == 2 ? "  <NextContinuationToken>" : "  <NextMarker>";
        const char* close = p.version == 2 ? "</NextContinuationToken>\n" : "</NextMarker>\n";
        plain.put(open, page.next_token.c_str(), esc_stored_cap, close);
    }
    dynbuf_printf(b, "</ListBucketResult>\n");
}

// What list_build did.
enum class list_built { ok, no_memory, token_lost };

// Builds the whole answer into b.
static list_built list_build(const http_request& rq, dynbuf* b) {
    try {
        if (!b->data) return list_built::no_memory;
        char dir[path_buf_size];
        if (object_path(rq.bucket, nullptr, dir) != 0) return list_built::no_memory;
        auto p = std::make_unique<list_params>();
        list_read_params(rq.query, p.get());
        std::string_view fetch;
        p->fetch_owner = qfind(rq.query, "fetch-owner", &fetch) && fetch == "true";
        list_page page;
        list_select(dir, *p, &page);
        if (p->key_marker) page.next_token = page.truncated ? list_next_marker(*p, page.items.back().key) : "";
        if (!page.next_token.empty()) {
            page.next_token = list_carry_token(page.next_token);
            // A page whose token could not be kept would lead nowhere: it is not handed out.
            if (page.next_token.empty()) return list_built::token_lost;
        }
        list_write_document(b, rq.bucket, *p, page);
        return b->failed ? list_built::no_memory : list_built::ok;
    } catch (const std::bad_alloc&) {
        return list_built::no_memory;
    }
}

void op_list_objects(const http_request& rq) {
    dynbuf_guard g;
    list_built built = list_build(rq, &g.b);
    if (built == list_built::token_lost) {
        set_error("cannot store a listing token under %s", s_storage_root);
        return http_refuse(rq, err_list_token);
    }
    size_t len = built == list_built::ok ? g.b.len : 0;
    count_request(len, 0);
    http_send_xml(rq.sock, 200, g.b.data, len);
}
