// A user's module that requires the package through a replace directive, as the README shows,
// and talks to the helper's bucket with net/http alone.
package app

import (
	"io"
	"net/http"
	"strings"
	"testing"

	"quorvanes3/quorvanes3test"
)

func TestBucketFromAModule(t *testing.T) {
	t.Parallel()
	b := quorvanes3test.Bucket(t)
	url := b.Endpoint + "/" + b.Name + "/a.txt"
	req, _ := http.NewRequest("PUT", url, strings.NewReader("hi"))
	resp, err := http.DefaultClient.Do(req)
	if err != nil || resp.StatusCode != 200 {
		t.Fatalf("PutObject: %v %v", resp, err)
	}
	resp.Body.Close()
	resp, err = http.Get(url)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	if body, _ := io.ReadAll(resp.Body); string(body) != "hi" {
		t.Errorf("GetObject: %d %q", resp.StatusCode, body)
	}
}
