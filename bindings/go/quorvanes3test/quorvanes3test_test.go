package quorvanes3test_test

import (
	"strings"
	"testing"

	"quorvanes3"
	"quorvanes3/internal/testhttp"
	"quorvanes3/quorvanes3test"
)

func TestMain(m *testing.M) { quorvanes3test.Main(m, quorvanes3.Options{}) }

// The bucket exists, empty, during the test that asked for it, and is gone with what it holds
// once that test has ended.
func TestBucketLivesAsLongAsItsTest(t *testing.T) {
	var b quorvanes3test.Target
	t.Run("Inner Test", func(t *testing.T) {
		b = quorvanes3test.Bucket(t)
		if !strings.HasPrefix(b.Name, "t") || !strings.HasSuffix(b.Name, "-testbucketlivesaslongasitstest-inner-test") {
			t.Errorf("bucket name %q does not name the test", b.Name)
		}
		if code, body := testhttp.Do(t, "GET", b.Endpoint+"/"+b.Name+"?list-type=2", ""); code != 200 || strings.Contains(body, "<Key>") {
			t.Errorf("fresh bucket: %d %s", code, body)
		}
		if code, body := testhttp.Do(t, "PUT", b.Endpoint+"/"+b.Name+"/a/b.txt", "x"); code != 200 {
			t.Errorf("PutObject: %d %s", code, body)
		}
		if code, body := testhttp.Do(t, "POST", b.Endpoint+"/"+b.Name+"/big?uploads", ""); code != 200 {
			t.Errorf("CreateMultipartUpload: %d %s", code, body)
		}
	})
	if code, _ := testhttp.Do(t, "HEAD", b.Endpoint+"/"+b.Name, ""); code != 404 {
		t.Errorf("HEAD of the ended test's bucket: %d", code)
	}
	if got := b.Server.BucketsJSON(); strings.Contains(got, b.Name) {
		t.Errorf("BucketsJSON still lists %s: %s", b.Name, got)
	}
	if code, body := testhttp.Do(t, "PUT", b.Endpoint+"/"+b.Name, ""); code != 200 {
		t.Fatalf("CreateBucket of the old name: %d %s", code, body)
	}
	if code, body := testhttp.Do(t, "GET", b.Endpoint+"/"+b.Name+"?uploads", ""); code != 200 || strings.Contains(body, "<Upload>") {
		t.Errorf("the old bucket's upload survived: %d %s", code, body)
	}
	b.Server.Reset()
}

// Without keys a client gets placeholder keys to sign with, one server serves every test, and
// parallel tests each get their own bucket.
func TestParallelTestsShareTheServerNotTheBucket(t *testing.T) {
	endpoints := make(chan string, 4)
	for _, name := range []string{"a", "b", "c", "d"} {
		name := name
		t.Run(name, func(t *testing.T) {
			t.Parallel()
			b := quorvanes3test.Bucket(t)
			if b.AccessKey != "unused" || b.SecretKey != "unused" || b.Region != "us-east-1" || !b.PathStyle {
				t.Errorf("target %+v", b)
			}
			endpoints <- b.Endpoint
			url := b.Endpoint + "/" + b.Name + "/same-key"
			if code, body := testhttp.Do(t, "PUT", url, name); code != 200 {
				t.Fatalf("PutObject: %d %s", code, body)
			}
			if code, body := testhttp.Do(t, "GET", url, ""); code != 200 || body != name {
				t.Errorf("GetObject: %d %q, want %q", code, body, name)
			}
		})
	}
	t.Cleanup(func() {
		close(endpoints)
		first := <-endpoints
		for e := range endpoints {
			if e != first {
				t.Errorf("two servers: %s and %s", first, e)
			}
		}
	})
}
