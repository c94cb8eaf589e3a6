// The Node-API face of the library, compiled into this addon from the
// library's own sources: start and stop run on a worker thread and settle a
// promise, so that the stop's bounded wait for connection threads never holds
// up the event loop; the reports run in the calling thread and come back as
// JSON text. The library keeps one server per process, and so does this addon:
// its record of the running server is process-wide, shared by every Node
// environment (main thread and worker threads) that loads it.
#include <unistd.h>

#include <napi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "quorvane_s3.h"
// The port choice, its retries, the key bound, the reports' lock and tree removal are the C++ wrapper's own.
#include "quorvane_s3.hpp"

namespace {

using quorvane_s3::detail::default_bind;
using quorvane_s3::detail::key_max_bytes;

struct start_config {
    std::string root;
    std::string bind = default_bind;
    std::string access_key;
    std::string secret_key;
    int port = 0;             // 0: a free port chosen at start
    bool temporary = false;   // the root was made for this server: removed when the process exits
    uintptr_t owner = 0;      // the Node environment that started the server
};

// Held for a whole start or stop, so that a stop meant for one server can never
// meet the next one that a concurrent start brought up.
std::mutex s_lifecycle_mutex;
// The server this process runs, as the last successful start configured it.
// Guarded by s_state_mutex; generation counts successful starts, so that a
// handle on an earlier server can tell that it is no longer the one running.
std::mutex s_state_mutex;
start_config s_current;
uint64_t s_generation = 0;

// Starts the library's server; 0 with its port and generation in *started, or
// -1 with the library's message in *error. Blocks for the library's start only.
struct started_server {
    int port = 0;
    uint64_t generation = 0;
};
int start_server(const start_config& cfg, started_server* started, std::string* error) {
    std::lock_guard<std::mutex> lifecycle(s_lifecycle_mutex);
    quorvane_s3::options o;
    o.port = cfg.port;
    o.bind = cfg.bind;
    o.access_key = cfg.access_key;
    o.secret_key = cfg.secret_key;
    int port = quorvane_s3::detail::start_library(o, cfg.root, error);
    if (port < 0) return -1;
    std::lock_guard<std::mutex> g(s_state_mutex);
    s_current = cfg;
    s_current.port = port;
    s_generation++;
    started->port = port;
    started->generation = s_generation;
    return 0;
}

// Stops the server of that generation if it still runs; 1 when it did.
int stop_server(uint64_t generation) {
    std::lock_guard<std::mutex> lifecycle(s_lifecycle_mutex);
    {
        std::lock_guard<std::mutex> g(s_state_mutex);
        if (s_generation != generation) return 0;
    }
    if (s3_server_status() != 1) return 0;
    (void)s3_server_stop();
    return 1;
}

// When the environment that started the running server ends (the process
// exits, or its worker thread does), the server stops, so that no request is
// cut off halfway through writing its files; a temporary root goes with it.
void stop_at_exit(uintptr_t env_id) {
    std::lock_guard<std::mutex> lifecycle(s_lifecycle_mutex);
    start_config cur;
    {
        std::lock_guard<std::mutex> g(s_state_mutex);
        cur = s_current;
    }
    if (cur.owner != env_id || s3_server_status() != 1) return;
    (void)s3_server_stop();
    if (!cur.temporary) return;
    try {
        quorvane_s3::detail::remove_tree(cur.root);
    } catch (const std::exception&) {
        // Left behind: nothing may be thrown out of the addon at exit.
    }
}

// The text of a string property, or def when absent or undefined; false with a
// pending TypeError when it is something else or holds a NUL character.
bool text_property(const Napi::Object& o, const char* name, std::string* out, const char* def) {
    Napi::Env env = o.Env();
    Napi::Value v = o.Get(name);
    if (v.IsUndefined() || v.IsNull()) {
        *out = def;
        return true;
    }
    if (!v.IsString()) {
        Napi::TypeError::New(env, std::string(name) + " must be a string").ThrowAsJavaScriptException();
        return false;
    }
    *out = v.As<Napi::String>().Utf8Value();
    if (out->find('\0') != std::string::npos) {
        Napi::TypeError::New(env, std::string(name) + " must not contain a NUL character")
            .ThrowAsJavaScriptException();
        return false;
    }
    return true;
}

// The start options {root, bind, port, accessKey, secretKey} into cfg; false
// with a pending exception when they are malformed. The values the library
// checks itself (port range, address form, root length) go to it unchanged,
// so that its own message reports them.
bool read_config(const Napi::CallbackInfo& info, start_config* cfg) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsObject()) {
        Napi::TypeError::New(env, "options must be an object").ThrowAsJavaScriptException();
        return false;
    }
    Napi::Object o = info[0].As<Napi::Object>();
    if (!text_property(o, "root", &cfg->root, "") || !text_property(o, "bind", &cfg->bind, default_bind) ||
        !text_property(o, "accessKey", &cfg->access_key, "") ||
        !text_property(o, "secretKey", &cfg->secret_key, ""))
        return false;
    if (cfg->bind.empty()) cfg->bind = default_bind;
    if (cfg->access_key.empty() != cfg->secret_key.empty()) {
        Napi::TypeError::New(env, "accessKey and secretKey must be given together").ThrowAsJavaScriptException();
        return false;
    }
    if (cfg->access_key.size() > key_max_bytes || cfg->secret_key.size() > key_max_bytes) {
        Napi::RangeError::New(env, "accessKey and secretKey are limited to 255 bytes").ThrowAsJavaScriptException();
        return false;
    }
    Napi::Value port = o.Get("port");
    if (!port.IsUndefined() && !port.IsNull()) {
        double p = port.IsNumber() ? port.As<Napi::Number>().DoubleValue() : -1.5;
        if (!port.IsNumber() || p != (double)(int64_t)p || p < INT32_MIN || p > INT32_MAX) {
            Napi::TypeError::New(env, "port must be an integer").ThrowAsJavaScriptException();
            return false;
        }
        // 0 asks for a free port, as it does for sockets; every other value goes
        // to the library, which refuses what lies outside 1 to 65535.
        cfg->port = (int)p;
    }
    cfg->temporary = o.Get("temporary").ToBoolean().Value();
    return true;
}

// The generation that a stop names: a JavaScript number, as start handed it out.
bool read_generation(const Napi::CallbackInfo& info, uint64_t* out) {
    if (info.Length() < 1 || !info[0].IsNumber()) {
        Napi::TypeError::New(info.Env(), "generation must be a number").ThrowAsJavaScriptException();
        return false;
    }
    *out = (uint64_t)info[0].As<Napi::Number>().Int64Value();
    return true;
}

Napi::Object started_result(Napi::Env env, const started_server& started) {
    Napi::Object r = Napi::Object::New(env);
    r.Set("port", started.port);
    r.Set("generation", Napi::Number::New(env, (double)started.generation));
    return r;
}

// Runs a start or a stop on a worker thread and settles a promise with its outcome.
class lifecycle_work : public Napi::AsyncWorker {
public:
    // A start of cfg.
    lifecycle_work(Napi::Env env, start_config cfg)
        : Napi::AsyncWorker(env, "quorvane-s3:start"), deferred_(Napi::Promise::Deferred::New(env)),
          start_(true), cfg_(std::move(cfg)) {}
    // A stop of the server of that generation.
    lifecycle_work(Napi::Env env, uint64_t generation)
        : Napi::AsyncWorker(env, "quorvane-s3:stop"), deferred_(Napi::Promise::Deferred::New(env)),
          start_(false), generation_(generation) {}

    Napi::Promise promise() { return deferred_.Promise(); }

    void Execute() override {
        if (start_)
            failed_ = start_server(cfg_, &started_, &error_) != 0;
        else
            stopped_ = stop_server(generation_) == 1;
    }

    void OnOK() override {
        Napi::Env env = Env();
        if (failed_)
            deferred_.Reject(Napi::Error::New(env, error_).Value());
        else if (start_)
            deferred_.Resolve(started_result(env, started_));
        else
            deferred_.Resolve(Napi::Boolean::New(env, stopped_));
    }

    void OnError(const Napi::Error& e) override { deferred_.Reject(e.Value()); }

private:
    Napi::Promise::Deferred deferred_;
    bool start_;
    start_config cfg_;
    uint64_t generation_ = 0;
    started_server started_;
    bool failed_ = false;
    bool stopped_ = false;
    std::string error_;
};

uintptr_t env_id(Napi::Env env) { return (uintptr_t)(napi_env)env; }

// start(options): a promise of {port, generation}, rejected with the library's message.
Napi::Value start_async(const Napi::CallbackInfo& info) {
    start_config cfg;
    if (!read_config(info, &cfg)) return info.Env().Undefined();
    cfg.owner = env_id(info.Env());
    auto* w = new lifecycle_work(info.Env(), std::move(cfg));
    Napi::Promise p = w->promise();
    w->Queue();
    return p;
}

// startSync(options): {port, generation}, or throws the library's message. For the
// test runners' setup files, which must have the server before the test file's
// own code runs and cannot wait for a promise.
Napi::Value start_sync(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    start_config cfg;
    if (!read_config(info, &cfg)) return env.Undefined();
    cfg.owner = env_id(env);
    started_server started;
    std::string error;
    if (start_server(cfg, &started, &error) != 0) {
        Napi::Error::New(env, error).ThrowAsJavaScriptException();
        return env.Undefined();
    }
    return started_result(env, started);
}

// stop(generation): a promise of true when that server was running and is stopped now.
Napi::Value stop_async(const Napi::CallbackInfo& info) {
    uint64_t generation = 0;
    if (!read_generation(info, &generation)) return info.Env().Undefined();
    auto* w = new lifecycle_work(info.Env(), generation);
    Napi::Promise p = w->promise();
    w->Queue();
    return p;
}

Napi::Value current(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (s3_server_status() != 1) return env.Null();
    std::lock_guard<std::mutex> g(s_state_mutex);
    Napi::Object r = Napi::Object::New(env);
    r.Set("port", s_current.port);
    r.Set("root", s_current.root);
    r.Set("bind", s_current.bind);
    r.Set("accessKey", s_current.access_key);
    r.Set("secretKey", s_current.secret_key);
    r.Set("temporary", s_current.temporary);
    r.Set("generation", Napi::Number::New(env, (double)s_generation));
    return r;
}

Napi::Value generation(const Napi::CallbackInfo& info) {
    std::lock_guard<std::mutex> g(s_state_mutex);
    return Napi::Number::New(info.Env(), (double)s_generation);
}

Napi::Value running(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), s3_server_status() == 1);
}

Napi::Value version(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), s3_version()); }

// The three reports share one result buffer in the library: the wrapper copies each text under its lock.
Napi::Value report_text(Napi::Env env, const char* (*report)(const char*), const char* arg) {
    return Napi::String::New(env, quorvane_s3::detail::report([&] { return report(arg); }));
}

const char* stats_report(const char*) { return s3_get_stats_json(); }
const char* buckets_report(const char*) { return s3_list_buckets_json(); }
const char* objects_report(const char* bucket) { return s3_list_objects_json(bucket); }

Napi::Value stats(const Napi::CallbackInfo& info) { return report_text(info.Env(), stats_report, nullptr); }
Napi::Value buckets(const Napi::CallbackInfo& info) { return report_text(info.Env(), buckets_report, nullptr); }

Napi::Value objects(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString()) {
        Napi::TypeError::New(env, "bucket must be a string").ThrowAsJavaScriptException();
        return env.Undefined();
    }
    std::string bucket = info[0].As<Napi::String>().Utf8Value();
    if (bucket.find('\0') != std::string::npos) {
        Napi::TypeError::New(env, "bucket must not contain a NUL character").ThrowAsJavaScriptException();
        return env.Undefined();
    }
    return report_text(env, objects_report, bucket.c_str());
}

void stop_at_env_exit(void* id) { stop_at_exit((uintptr_t)id); }

Napi::Value on_process_exit(const Napi::CallbackInfo& info) {
    stop_at_exit(env_id(info.Env()));
    return info.Env().Undefined();
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    // The process object of this environment's own global, which a test
    // runner's sandbox cannot replace: its exit event comes first; the clean-up
    // hook covers a worker thread that is terminated without one.
    Napi::Value process = env.Global().Get("process");
    if (process.IsObject()) {
        Napi::Value on = process.As<Napi::Object>().Get("on");
        if (on.IsFunction())
            on.As<Napi::Function>().Call(process, {Napi::String::New(env, "exit"),
                                                   Napi::Function::New(env, on_process_exit, "quorvaneS3Exit")});
    }
    napi_add_env_cleanup_hook(env, stop_at_env_exit, (void*)env_id(env));
    exports.Set("start", Napi::Function::New(env, start_async, "start"));
    exports.Set("startSync", Napi::Function::New(env, start_sync, "startSync"));
    exports.Set("stop", Napi::Function::New(env, stop_async, "stop"));
    exports.Set("current", Napi::Function::New(env, current, "current"));
    exports.Set("generation", Napi::Function::New(env, generation, "generation"));
    exports.Set("running", Napi::Function::New(env, running, "running"));
    exports.Set("version", Napi::Function::New(env, version, "version"));
    exports.Set("stats", Napi::Function::New(env, stats, "stats"));
    exports.Set("buckets", Napi::Function::New(env, buckets, "buckets"));
    exports.Set("objects", Napi::Function::New(env, objects, "objects"));
    return exports;
}

}  // namespace

NODE_API_MODULE(quorvane_s3, init)
