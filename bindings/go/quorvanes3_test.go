package quorvanes3_test

import (
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"testing"

	"quorvanes3"
	"quorvanes3/internal/testhttp"
)

func start(t *testing.T, opts quorvanes3.Options) *quorvanes3.Server {
	t.Helper()
	s, err := quorvanes3.Start(opts)
	if err != nil {
		t.Fatalf("Start: %v", err)
	}
	t.Cleanup(func() { s.Stop() })
	return s
}

func TestServesOnLoopbackAndStopRemovesTheTemporaryRoot(t *testing.T) {
	s := start(t, quorvanes3.Options{})
	if want := "http://127.0.0.1:" + strconv.Itoa(s.Port()); s.Endpoint() != want {
		t.Errorf("Endpoint() = %q, want %q", s.Endpoint(), want)
	}
	if s.Auth() {
		t.Error("Auth() without keys")
	}
	if code, body := testhttp.Do(t, "GET", s.Endpoint()+"/", ""); code != 200 {
		t.Errorf("ListBuckets: %d %s", code, body)
	}
	if st := s.StatsJSON(); !strings.Contains(st, `"port":`+strconv.Itoa(s.Port())+",") {
		t.Errorf("StatsJSON() = %s", st)
	}
	if err := s.Stop(); err != nil {
		t.Fatalf("Stop: %v", err)
	}
	if _, err := os.Stat(s.Root()); !os.IsNotExist(err) {
		t.Errorf("temporary root %s still there after Stop (%v)", s.Root(), err)
	}
	if err := s.Stop(); err != nil {
		t.Errorf("second Stop: %v", err)
	}
	again := start(t, quorvanes3.Options{})
	if code, _ := testhttp.Do(t, "GET", again.Endpoint()+"/", ""); code != 200 {
		t.Errorf("a server started after Stop answers %d", code)
	}
}

func TestKeepsARootItWasGiven(t *testing.T) {
	root := filepath.Join(t.TempDir(), "store")
	s := start(t, quorvanes3.Options{Root: root})
	if s.Root() != root {
		t.Errorf("Root() = %q, want %q", s.Root(), root)
	}
	if code, body := testhttp.Do(t, "PUT", s.Endpoint()+"/kept", ""); code != 200 {
		t.Fatalf("CreateBucket: %d %s", code, body)
	}
	if err := s.Stop(); err != nil {
		t.Fatal(err)
	}
	if fi, err := os.Stat(filepath.Join(root, "kept")); err != nil || !fi.IsDir() {
		t.Errorf("bucket directory gone with the server: %v", err)
	}
}

func TestSecondStartNamesTheFirst(t *testing.T) {
	first := start(t, quorvanes3.Options{})
	second, err := quorvanes3.Start(quorvanes3.Options{})
	if err == nil {
		second.Stop()
		t.Fatal("a second server started")
	}
	if !strings.Contains(err.Error(), first.Endpoint()) {
		t.Errorf("error %q does not name %s", err, first.Endpoint())
	}
	if code, _ := testhttp.Do(t, "GET", first.Endpoint()+"/", ""); code != 200 {
		t.Errorf("the first server answers %d after the refused start", code)
	}
}

// A start that is refused says why in the library's own words, and leaves no temporary root.
func TestRefusedStarts(t *testing.T) {
	l, err := net.Listen("tcp4", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer l.Close()
	taken := l.Addr().(*net.TCPAddr).Port
	tmp := t.TempDir()
	t.Setenv("TMPDIR", tmp)
	cases := []struct {
		name string
		opts quorvanes3.Options
		want string
	}{
		{"port taken", quorvanes3.Options{Port: taken}, "quorvanes3: bind failed on 127.0.0.1:" + strconv.Itoa(taken) + " (in use?)"},
		{"port out of range", quorvanes3.Options{Port: 70000}, "quorvanes3: invalid port 70000"},
		{"bind address", quorvanes3.Options{Bind: "not-an-address"}, "quorvanes3: invalid bind address not-an-address"},
		{"one key", quorvanes3.Options{AccessKey: "only-this"}, "quorvanes3: AccessKey and SecretKey must be given together"},
		{"long key", quorvanes3.Options{AccessKey: strings.Repeat("k", 256), SecretKey: "s"},
			"quorvanes3: AccessKey and SecretKey are limited to 255 bytes"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			s, err := quorvanes3.Start(c.opts)
			if err == nil {
				s.Stop()
				t.Fatalf("started on %s", s.Endpoint())
			}
			if err.Error() != c.want {
				t.Errorf("error %q, want %q", err, c.want)
			}
			if left, _ := os.ReadDir(tmp); len(left) != 0 {
				t.Errorf("left behind in TMPDIR: %v", left)
			}
		})
	}
}

func TestResetEmptiesTheStoreAndKeepsServing(t *testing.T) {
	s := start(t, quorvanes3.Options{})
	for _, step := range []struct{ method, path, body string }{
		{"PUT", "/photos", ""}, {"PUT", "/photos/a.txt", "a"}, {"PUT", "/photos/b/c.txt", "c"},
		{"POST", "/photos/big?uploads", ""},
	} {
		if code, body := testhttp.Do(t, step.method, s.Endpoint()+step.path, step.body); code != 200 {
			t.Fatalf("%s %s: %d %s", step.method, step.path, code, body)
		}
	}
	if o := s.ObjectsJSON("photos"); !strings.Contains(o, `"count":2,`) {
		t.Errorf("ObjectsJSON before Reset = %s", o)
	}
	port := s.Port()
	if err := s.Reset(); err != nil {
		t.Fatalf("Reset: %v", err)
	}
	if s.Port() != port {
		t.Errorf("port changed from %d to %d", port, s.Port())
	}
	if b := s.BucketsJSON(); b != `{"buckets":[],"count":0}` {
		t.Errorf("BucketsJSON after Reset = %s", b)
	}
	if code, _ := testhttp.Do(t, "HEAD", s.Endpoint()+"/photos", ""); code != 404 {
		t.Errorf("HEAD of the removed bucket: %d", code)
	}
	if code, body := testhttp.Do(t, "PUT", s.Endpoint()+"/photos", ""); code != 200 {
		t.Errorf("CreateBucket after Reset: %d %s", code, body)
	}
	if code, body := testhttp.Do(t, "GET", s.Endpoint()+"/photos?uploads", ""); code != 200 || strings.Contains(body, "<Upload>") {
		t.Errorf("ListMultipartUploads after Reset: %d %s", code, body)
	}
}
