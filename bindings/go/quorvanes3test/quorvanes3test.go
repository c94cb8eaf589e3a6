// Package quorvanes3test gives each test a fresh bucket on one quorvane-s3 server per test
// process, started by the first test that asks:
//
//	func TestUpload(t *testing.T) {
//		t.Parallel()
//		b := quorvanes3test.Bucket(t) // removed with everything in it when the test ends
//		// an S3 client for b.Endpoint, b.Region, b.AccessKey and b.SecretKey, path style; bucket b.Name
//	}
//
// Without a TestMain the server has no authentication and lives until the process exits; its
// temporary root, left behind then, is removed by the first start in a later test process.
// Main chooses the server's options, and stops the server after the tests with its root removed:
//
//	func TestMain(m *testing.M) {
//		quorvanes3test.Main(m, quorvanes3.Options{AccessKey: "test-key", SecretKey: "test-secret"})
//	}
package quorvanes3test

import (
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"

	"quorvanes3"
	"quorvanes3/internal/store"
)

// Without authentication the server ignores signatures, but SDK clients sign anyway: they get
// placeholder keys.
const unusedKey = "unused"

// Bucket names are 3 to 63 characters of a-z, 0-9 and "-".
const bucketNameMax = 63

// The temporary roots of the process servers: rootPrefix, the process id, "-", a random part.
const rootPrefix = "quorvanes3test-"

// A root whose process is gone is removed once it has been left alone this long: a process of
// another PID namespace sharing the temporary directory looks gone, but keeps its root busy.
const staleRootAge = time.Hour

// Target is what a client needs to reach one test's bucket.
type Target struct {
	Name      string // the bucket, empty and this test's alone
	Endpoint  string // "http://127.0.0.1:PORT"
	Region    string // the region to sign for
	AccessKey string // the keys to sign with (placeholders, accepted unchecked, without authentication)
	SecretKey string
	PathStyle bool // always true: the bucket goes in the path, not the host name
	Server    *quorvanes3.Server
}

var (
	// The process's server, the options it starts with and the root made for it; guarded by mu.
	mu       sync.Mutex
	server   *quorvanes3.Server
	options  quorvanes3.Options
	madeRoot string
	serial   atomic.Uint64
)

var (
	notBucketChars = regexp.MustCompile(`[^a-z0-9]+`)
	rootName       = regexp.MustCompile(`^` + rootPrefix + `([0-9]+)-`)
)

// Main runs the tests of m against one server started with opts when a test first asks for a
// bucket, then stops it and removes its temporary root, and exits with the tests' result.
func Main(m *testing.M, opts quorvanes3.Options) {
	mu.Lock()
	options = opts
	mu.Unlock()
	code := m.Run()
	mu.Lock()
	if server != nil {
		err := server.Stop()
		if err == nil && madeRoot != "" {
			err = os.RemoveAll(madeRoot)
		}
		if err != nil {
			fmt.Fprintf(os.Stderr, "quorvanes3test: stopping the server: %v\n", err)
			if code == 0 {
				code = 1
			}
		}
		server, madeRoot = nil, ""
	}
	mu.Unlock()
	os.Exit(code)
}

// processServer is the process's server, started on the first call.
func processServer() (*quorvanes3.Server, error) {
	mu.Lock()
	defer mu.Unlock()
	if server != nil {
		return server, nil
	}
	opts, made := options, ""
	if opts.Root == "" {
		sweepStaleRoots(os.TempDir(), time.Now())
		dir, err := os.MkdirTemp("", rootPrefix+strconv.Itoa(os.Getpid())+"-")
		if err != nil {
			return nil, err
		}
		opts.Root, made = dir, dir
	}
	s, err := quorvanes3.Start(opts)
	if err != nil {
		if made != "" {
			os.RemoveAll(made)
		}
		return nil, err
	}
	server, madeRoot = s, made
	return server, nil
}

// sweepStaleRoots removes the roots in dir that the process servers of ended processes left
// behind (those that ran without Main), once untouched for staleRootAge.
func sweepStaleRoots(dir string, now time.Time) {
	entries, err := os.ReadDir(dir)
	if err != nil {
		return
	}
	for _, e := range entries {
		m := rootName.FindStringSubmatch(e.Name())
		if m == nil || !e.IsDir() {
			continue
		}
		pid, err := strconv.Atoi(m[1])
		if err != nil || pid <= 0 || !errors.Is(syscall.Kill(pid, 0), syscall.ESRCH) {
			continue
		}
		if fi, err := e.Info(); err == nil && now.Sub(fi.ModTime()) >= staleRootAge {
			os.RemoveAll(filepath.Join(dir, e.Name()))
		}
	}
}

// bucketName is a name unique in this process that says which test it belongs to.
func bucketName(testName string) string {
	slug := strings.Trim(notBucketChars.ReplaceAllString(strings.ToLower(testName), "-"), "-")
	name := "t" + strconv.FormatUint(serial.Add(1), 10) + "-" + slug
	if len(name) > bucketNameMax {
		name = name[:bucketNameMax]
	}
	return strings.TrimRight(name, "-")
}

// Bucket gives the test a fresh, empty bucket named after it on the process's server (started
// now when none runs), removed with everything in it when the test and its subtests end.
func Bucket(tb testing.TB) Target {
	tb.Helper()
	srv, err := processServer()
	if err != nil {
		tb.Fatalf("quorvanes3test: the server did not start: %v", err)
	}
	name := bucketName(tb.Name())
	if err := store.CreateBucket(srv.Root(), name); err != nil {
		tb.Fatalf("quorvanes3test: bucket %s: %v", name, err)
	}
	tb.Cleanup(func() {
		if err := store.RemoveBucket(srv.Root(), name); err != nil {
			tb.Errorf("quorvanes3test: removing bucket %s: %v", name, err)
		}
	})
	ak, sk := srv.AccessKey(), srv.SecretKey()
	if !srv.Auth() {
		ak, sk = unusedKey, unusedKey
	}
	return Target{Name: name, Endpoint: srv.Endpoint(), Region: quorvanes3.Region, AccessKey: ak, SecretKey: sk,
		PathStyle: true, Server: srv}
}
