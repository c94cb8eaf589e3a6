// Package quorvanes3 runs an S3-compatible server inside the Go process: the quorvane-s3
// library over its C API (cgo; the library and its header are found by pkg-config as
// quorvane_s3).
//
//	srv, err := quorvanes3.Start(quorvanes3.Options{}) // a free loopback port, a fresh temporary root
//	if err != nil { ... }
//	defer srv.Stop()
//	// any S3 client: endpoint srv.Endpoint(), region quorvanes3.Region, path-style addressing
//
// One server runs per process, as the library allows: a second Start returns an error naming
// the first. For tests, package quorvanes3test gives each test a fresh bucket on one server.
package quorvanes3

/*
#cgo pkg-config: quorvane_s3
#include <stdlib.h>
#include <string.h>
#include <quorvane_s3.h>

// Starts the server; on failure the library's message is copied into err (cap bytes, terminated)
// in the same call, so that nothing can replace it in between.
static int qs3_start(int port, const char* bind, const char* root, const char* ak, const char* sk,
                     char* err, size_t cap) {
	if (s3_server_start_ex(port, bind, root, ak, sk) == 0) return 0;
	const char* e = s3_last_error();
	size_t n = strlen(e);
	if (n >= cap) n = cap - 1;
	memcpy(err, e, n);
	err[n] = '\0';
	return -1;
}
*/
import "C"

import (
	"errors"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"unsafe"

	"quorvanes3/internal/store"
)

// Region is the region clients sign for (SigV4, service s3); buckets are addressed in the path.
const Region = "us-east-1"

// DefaultBind is the address a server listens on when Options.Bind is empty.
const DefaultBind = "127.0.0.1"

const (
	// How many free ports an automatic choice tries: each attempt loses only when another
	// process binds the probed port between the probe and the library's own bind.
	portAttempts = 16
	// The library cuts longer keys silently; a client signing with the whole key would then be
	// refused with no hint why, so longer keys are refused here.
	keyMaxBytes      = 255
	bindFailedPrefix = "bind failed on "
	errorCap         = 1024
)

// Options are what a server starts with; the zero value is a server on a free loopback port
// over a fresh temporary root, without authentication.
type Options struct {
	Root      string // storage root; "" makes a fresh temporary directory that Stop removes
	Port      int    // 0 picks a free port (another when some process takes it first)
	Bind      string // "" means DefaultBind
	AccessKey string // both keys set: every request must be signed (SigV4)
	SecretKey string
}

// Server is the server running in this process.
type Server struct {
	root      string
	temporary bool
	bind      string
	port      int
	accessKey string
	secretKey string
}

var (
	// Held for a whole start or stop; running is the server started and not yet stopped.
	lifecycle sync.Mutex
	running   *Server
	// The three reports share one result buffer in the library: each call and the copy of its
	// text happen under this lock.
	reportMutex sync.Mutex
)

// Start starts the process's server with opts. A start the library refuses returns its own
// message; so does a second start while a server runs, naming the first.
func Start(opts Options) (*Server, error) {
	if opts.Bind == "" {
		opts.Bind = DefaultBind
	}
	if (opts.AccessKey == "") != (opts.SecretKey == "") {
		return nil, errors.New("quorvanes3: AccessKey and SecretKey must be given together")
	}
	if len(opts.AccessKey) > keyMaxBytes || len(opts.SecretKey) > keyMaxBytes {
		return nil, fmt.Errorf("quorvanes3: AccessKey and SecretKey are limited to %d bytes", keyMaxBytes)
	}
	for _, v := range []string{opts.Root, opts.Bind, opts.AccessKey, opts.SecretKey} {
		if strings.IndexByte(v, 0) >= 0 {
			return nil, errors.New("quorvanes3: options must not contain a NUL character")
		}
	}
	lifecycle.Lock()
	defer lifecycle.Unlock()
	if running != nil {
		return nil, fmt.Errorf("quorvanes3: another server is already running in this process (%s, root %s); stop it first",
			running.Endpoint(), running.root)
	}
	s := &Server{bind: opts.Bind, accessKey: opts.AccessKey, secretKey: opts.SecretKey, temporary: opts.Root == ""}
	var err error
	if s.temporary {
		s.root, err = os.MkdirTemp("", "quorvane-s3-")
	} else {
		// Absolute, so that a later change of the working directory cannot move the store.
		s.root, err = filepath.Abs(opts.Root)
	}
	if err != nil {
		return nil, fmt.Errorf("quorvanes3: %w", err)
	}
	s.port, err = startLibrary(opts, s.root)
	if err != nil {
		if s.temporary {
			os.RemoveAll(s.root)
		}
		return nil, err
	}
	running = s
	return s, nil
}

// startLibrary starts the library's server over root; the port it listens on.
func startLibrary(opts Options, root string) (int, error) {
	cbind, croot := C.CString(opts.Bind), C.CString(root)
	cak, csk := C.CString(opts.AccessKey), C.CString(opts.SecretKey)
	defer func() {
		for _, p := range []*C.char{cbind, croot, cak, csk} {
			C.free(unsafe.Pointer(p))
		}
	}()
	var cerr [errorCap]C.char
	attempts := 1
	if opts.Port == 0 {
		attempts = portAttempts
	}
	message := ""
	for attempt := 0; attempt < attempts; attempt++ {
		port, probed := opts.Port, false
		if port == 0 {
			port = probePort(opts.Bind)
			probed = port != 0
			// The address itself cannot be bound here (not local, or not an IPv4 address at
			// all): any port lets the library say so in its own words.
			if !probed {
				port = probePort(DefaultBind)
			}
			if port == 0 {
				port = 1
			}
		}
		if C.qs3_start(C.int(port), cbind, croot, cak, csk, &cerr[0], errorCap) == 0 {
			return port, nil
		}
		message = C.GoString(&cerr[0])
		// Only a lost race for a probed port is worth another try; every other failure would
		// repeat itself.
		if !(probed && strings.HasPrefix(message, bindFailedPrefix)) {
			break
		}
	}
	if message == "" {
		message = "start failed without a message"
	}
	return 0, errors.New("quorvanes3: " + message)
}

// probePort returns a port that the IPv4 address bind can listen on right now, or 0. Go's
// listeners set SO_REUSEADDR as the library does, so a port whose old connections linger in
// TIME_WAIT counts as free.
func probePort(bind string) int {
	// Only an address literal: a name would be looked up, and the library takes none.
	if ip := net.ParseIP(bind); ip == nil || ip.To4() == nil {
		return 0
	}
	l, err := net.Listen("tcp4", net.JoinHostPort(bind, "0"))
	if err != nil {
		return 0
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port
}

// Stop stops the server, waiting at most 5 s for requests in progress, and removes a temporary
// root. A no-op once stopped.
func (s *Server) Stop() error {
	lifecycle.Lock()
	defer lifecycle.Unlock()
	if running != s {
		return nil
	}
	C.s3_server_stop()
	running = nil
	if s.temporary {
		return os.RemoveAll(s.root)
	}
	return nil
}

// Endpoint is "http://127.0.0.1:PORT": where clients send requests (a server bound to 0.0.0.0
// is reached on loopback).
func (s *Server) Endpoint() string {
	host := s.bind
	if host == "0.0.0.0" {
		host = DefaultBind
	}
	return "http://" + net.JoinHostPort(host, strconv.Itoa(s.port))
}

// Port is the port the server listens on.
func (s *Server) Port() int { return s.port }

// Root is the storage root, absolute.
func (s *Server) Root() string { return s.root }

// AccessKey and SecretKey are the keys requests must be signed with; empty without authentication.
func (s *Server) AccessKey() string { return s.accessKey }
func (s *Server) SecretKey() string { return s.secretKey }

// Auth tells whether requests must be signed.
func (s *Server) Auth() bool { return s.accessKey != "" }

// Reset removes every bucket with its objects, and every multipart upload; the server keeps
// running on its port. Meant for between tests: a request in progress meanwhile may fail.
func (s *Server) Reset() error { return store.Reset(s.root) }

func report(call func() *C.char) string {
	reportMutex.Lock()
	defer reportMutex.Unlock()
	return C.GoString(call())
}

// BucketsJSON is the library's report of the buckets: {"buckets":[names],"count":n}.
func (s *Server) BucketsJSON() string {
	return report(func() *C.char { return C.s3_list_buckets_json() })
}

// ObjectsJSON is the library's report of the objects of bucket (at most 256).
func (s *Server) ObjectsJSON(bucket string) string {
	cb := C.CString(bucket)
	defer C.free(unsafe.Pointer(cb))
	return report(func() *C.char { return C.s3_list_objects_json(cb) })
}

// StatsJSON is the library's report of the counters, storage totals and configuration.
func (s *Server) StatsJSON() string {
	return report(func() *C.char { return C.s3_get_stats_json() })
}

// Version is the library's version text, e.g. "1.2.3".
func Version() string { return C.GoString(C.s3_version()) }
