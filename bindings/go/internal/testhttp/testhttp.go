// Package testhttp sends the unsigned requests of the module's own tests.
package testhttp

import (
	"io"
	"net/http"
	"strings"
	"testing"
)

// Do sends method url with body and returns the status and the response body; a request that
// gets no answer fails the test.
func Do(t testing.TB, method, url, body string) (int, string) {
	t.Helper()
	req, err := http.NewRequest(method, url, strings.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatalf("%s %s: %v", method, url, err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(b)
}
