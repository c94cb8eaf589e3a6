package quorvanes3test

import (
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"testing"
	"time"
)

// Only a root of ours whose process has ended and that nobody touched for a while goes.
func TestSweepRemovesOnlyOldRootsOfEndedProcesses(t *testing.T) {
	ended := exec.Command("true")
	if err := ended.Run(); err != nil {
		t.Skipf("cannot run a process to end: %v", err)
	}
	gone, alive := strconv.Itoa(ended.Process.Pid), strconv.Itoa(os.Getpid())
	now := time.Now()
	old := now.Add(-2 * staleRootAge)
	cases := []struct {
		name    string
		touched time.Time
		swept   bool
	}{
		{rootPrefix + gone + "-old", old, true},
		{rootPrefix + gone + "-recent", now, false},
		{rootPrefix + alive + "-old", old, false},
		{"quorvane-s3-" + gone + "-old", old, false},
		{rootPrefix + "x-old", old, false},
	}
	dir := t.TempDir()
	for _, c := range cases {
		p := filepath.Join(dir, c.name)
		if err := os.MkdirAll(filepath.Join(p, "bucket"), 0o755); err != nil {
			t.Fatal(err)
		}
		if err := os.Chtimes(p, c.touched, c.touched); err != nil {
			t.Fatal(err)
		}
	}
	sweepStaleRoots(dir, now)
	for _, c := range cases {
		_, err := os.Stat(filepath.Join(dir, c.name))
		if swept := os.IsNotExist(err); swept != c.swept {
			t.Errorf("%s: swept %v, want %v (%v)", c.name, swept, c.swept, err)
		}
	}
}
