// Package store holds what the Go packages do directly in a server's storage root, bypassing
// HTTP: a bucket is a directory under the root, with its objects' sidecars under .s3meta and its
// open multipart uploads under .mpu.
package store

import (
	"fmt"
	"os"
	"path/filepath"
)

// bucketPaths are the three places the store keeps bucket under root.
func bucketPaths(root, bucket string) []string {
	return []string{
		filepath.Join(root, bucket),
		filepath.Join(root, ".s3meta", bucket),
		filepath.Join(root, ".mpu", bucket),
	}
}

// RemoveBucket removes bucket with its objects, their metadata and its uploads; missing is fine.
// Links are removed, never followed.
func RemoveBucket(root, bucket string) error {
	for _, p := range bucketPaths(root, bucket) {
		if err := os.RemoveAll(p); err != nil {
			return err
		}
	}
	return nil
}

// CreateBucket makes the empty bucket under root, replacing one of that name that an earlier
// run left behind.
func CreateBucket(root, bucket string) error {
	if err := RemoveBucket(root, bucket); err != nil {
		return err
	}
	if err := os.Mkdir(filepath.Join(root, bucket), 0o755); err != nil {
		return fmt.Errorf("cannot create the bucket directory: %w", err)
	}
	return nil
}

// Reset removes every entry of root: every bucket with its objects, every upload. A missing
// root is fine.
func Reset(root string) error {
	entries, err := os.ReadDir(root)
	if os.IsNotExist(err) {
		return nil
	}
	if err != nil {
		return err
	}
	for _, e := range entries {
		if err := os.RemoveAll(filepath.Join(root, e.Name())); err != nil {
			return err
		}
	}
	return nil
}
