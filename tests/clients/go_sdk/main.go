// The AWS SDK for Go v2 (Debian's golang-github-aws-aws-sdk-go-v2-dev, built offline in GOPATH
// mode by go_sdk.sh) against the server: object calls, the ListObjectsV2 paginator, the
// manager's multipart upload and ranged parallel download, CopyObject with and without a
// source condition, DeleteObjects. Prints PASS/FAIL lines and DONE, as every scenario does.
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"sort"
	"strings"

	"github.com/aws/aws-sdk-go-v2/aws"
	"github.com/aws/aws-sdk-go-v2/credentials"
	"github.com/aws/aws-sdk-go-v2/feature/s3/manager"
	"github.com/aws/aws-sdk-go-v2/service/s3"
	"github.com/aws/aws-sdk-go-v2/service/s3/types"
	smithyhttp "github.com/aws/smithy-go/transport/http"
)

var (
	ctx    = context.Background()
	bucket = os.Getenv("QS3_BUCKET")
	client = s3.New(s3.Options{
		Region:           "us-east-1",
		Credentials:      credentials.NewStaticCredentialsProvider(os.Getenv("QS3_ACCESS_KEY"), os.Getenv("QS3_SECRET_KEY"), ""),
		EndpointResolver: s3.EndpointResolverFromURL(os.Getenv("QS3_ENDPOINT")),
		UsePathStyle:     true,
		Retryer:          aws.NopRetryer{},
	})
	listKeys = []string{"list/a", "list/b", "list/c", "list/d/1", "list/d/2", "list/e", "list/f"}
)

func shaHex(b []byte) string {
	s := sha256.Sum256(b)
	return hex.EncodeToString(s[:])
}

func readInput(name string) []byte {
	b, err := os.ReadFile(os.Getenv(name))
	if err != nil {
		panic(err)
	}
	return b
}

func get(key string, rng *string) ([]byte, error) {
	out, err := client.GetObject(ctx, &s3.GetObjectInput{Bucket: &bucket, Key: aws.String(key), Range: rng})
	if err != nil {
		return nil, err
	}
	defer out.Body.Close()
	var buf bytes.Buffer
	_, err = buf.ReadFrom(out.Body)
	return buf.Bytes(), err
}

// status of an error answered by the server, 0 for none.
func status(err error) int {
	var re *smithyhttp.ResponseError
	if errors.As(err, &re) {
		return re.HTTPStatusCode()
	}
	return 0
}

func makeBucket() error {
	_, err := client.CreateBucket(ctx, &s3.CreateBucketInput{Bucket: &bucket})
	return err
}

func putGetHead() error {
	small := readInput("QS3_SMALL")
	put, err := client.PutObject(ctx, &s3.PutObjectInput{Bucket: &bucket, Key: aws.String("small.bin"),
		Body: bytes.NewReader(small), ContentType: aws.String("application/x-test")})
	if err != nil {
		return err
	}
	got, err := get("small.bin", nil)
	if err != nil {
		return err
	}
	if !bytes.Equal(got, small) {
		return fmt.Errorf("got %d bytes back, not the %d put", len(got), len(small))
	}
	head, err := client.HeadObject(ctx, &s3.HeadObjectInput{Bucket: &bucket, Key: aws.String("small.bin")})
	if err != nil {
		return err
	}
	if head.ContentLength != int64(len(small)) || aws.ToString(head.ETag) != aws.ToString(put.ETag) ||
		aws.ToString(head.ContentType) != "application/x-test" {
		return fmt.Errorf("head: %d %s %s", head.ContentLength, aws.ToString(head.ETag), aws.ToString(head.ContentType))
	}
	return nil
}

func listPaginator() error {
	for _, k := range listKeys {
		if _, err := client.PutObject(ctx, &s3.PutObjectInput{Bucket: &bucket, Key: aws.String(k),
			Body: strings.NewReader(k)}); err != nil {
			return err
		}
	}
	p := s3.NewListObjectsV2Paginator(client, &s3.ListObjectsV2Input{Bucket: &bucket, Prefix: aws.String("list/"),
		MaxKeys: 2})
	var keys []string
	pages := 0
	for p.HasMorePages() {
		page, err := p.NextPage(ctx)
		if err != nil {
			return err
		}
		pages++
		for _, o := range page.Contents {
			keys = append(keys, aws.ToString(o.Key))
		}
	}
	if pages != 4 || strings.Join(keys, " ") != strings.Join(listKeys, " ") {
		return fmt.Errorf("%d pages: %v", pages, keys)
	}
	// With a delimiter, in pages of one.
	p = s3.NewListObjectsV2Paginator(client, &s3.ListObjectsV2Input{Bucket: &bucket, Prefix: aws.String("list/"),
		Delimiter: aws.String("/"), MaxKeys: 1})
	var prefixes []string
	for p.HasMorePages() {
		page, err := p.NextPage(ctx)
		if err != nil {
			return err
		}
		for _, cp := range page.CommonPrefixes {
			prefixes = append(prefixes, aws.ToString(cp.Prefix))
		}
	}
	if strings.Join(prefixes, " ") != "list/d/" {
		return fmt.Errorf("common prefixes %v", prefixes)
	}
	return nil
}

func uploadMultipart() error {
	big := readInput("QS3_BIG")
	up := manager.NewUploader(client, func(u *manager.Uploader) {
		u.PartSize = 5 * 1024 * 1024
		u.Concurrency = 3
	})
	out, err := up.Upload(ctx, &s3.PutObjectInput{Bucket: &bucket, Key: aws.String("big.bin"),
		Body: bytes.NewReader(big)})
	if err != nil {
		return err
	}
	if !strings.HasSuffix(aws.ToString(out.ETag), "-4\"") {
		return fmt.Errorf("ETag %s is not of four parts", aws.ToString(out.ETag))
	}
	return nil
}

func downloadRanged() error {
	down := manager.NewDownloader(client, func(d *manager.Downloader) {
		d.PartSize = 5 * 1024 * 1024
		d.Concurrency = 3
	})
	buf := manager.NewWriteAtBuffer(nil)
	n, err := down.Download(ctx, buf, &s3.GetObjectInput{Bucket: &bucket, Key: aws.String("big.bin")})
	if err != nil {
		return err
	}
	if shaHex(buf.Bytes()) != os.Getenv("QS3_BIG_SHA256") {
		return fmt.Errorf("%d bytes downloaded, not the object", n)
	}
	got, err := get("big.bin", aws.String("bytes=8388600-8388700"))
	if err != nil {
		return err
	}
	if !bytes.Equal(got, readInput("QS3_BIG")[8388600:8388701]) {
		return fmt.Errorf("ranged read of %d bytes differs", len(got))
	}
	return nil
}

func copyObject() error {
	head, err := client.HeadObject(ctx, &s3.HeadObjectInput{Bucket: &bucket, Key: aws.String("small.bin")})
	if err != nil {
		return err
	}
	// A source condition that does not hold copies nothing.
	_, err = client.CopyObject(ctx, &s3.CopyObjectInput{Bucket: &bucket, Key: aws.String("copy/never.bin"),
		CopySource: aws.String(bucket + "/small.bin"), CopySourceIfNoneMatch: head.ETag})
	if status(err) != 412 {
		return fmt.Errorf("copy under a failing condition: %v", err)
	}
	if _, err := client.HeadObject(ctx, &s3.HeadObjectInput{Bucket: &bucket, Key: aws.String("copy/never.bin")}); status(err) != 404 {
		return fmt.Errorf("a refused copy left an object: %v", err)
	}
	_, err = client.CopyObject(ctx, &s3.CopyObjectInput{Bucket: &bucket, Key: aws.String("copy/small.bin"),
		CopySource: aws.String(bucket + "/small.bin"), CopySourceIfMatch: head.ETag})
	if err != nil {
		return err
	}
	got, err := get("copy/small.bin", nil)
	if err != nil {
		return err
	}
	if shaHex(got) != os.Getenv("QS3_SMALL_SHA256") {
		return errors.New("the copy differs")
	}
	return nil
}

func deleteObjects() error {
	var ids []types.ObjectIdentifier
	for _, k := range listKeys {
		ids = append(ids, types.ObjectIdentifier{Key: aws.String(k)})
	}
	out, err := client.DeleteObjects(ctx, &s3.DeleteObjectsInput{Bucket: &bucket,
		Delete: &types.Delete{Objects: ids}})
	if err != nil {
		return err
	}
	if len(out.Deleted) != len(listKeys) || len(out.Errors) != 0 {
		return fmt.Errorf("%d deleted, %d errors", len(out.Deleted), len(out.Errors))
	}
	left, err := client.ListObjectsV2(ctx, &s3.ListObjectsV2Input{Bucket: &bucket, Prefix: aws.String("list/")})
	if err != nil {
		return err
	}
	if len(left.Contents) != 0 {
		return fmt.Errorf("%d keys left", len(left.Contents))
	}
	return nil
}

func removeBucket() error {
	all, err := client.ListObjectsV2(ctx, &s3.ListObjectsV2Input{Bucket: &bucket})
	if err != nil {
		return err
	}
	var keys []string
	for _, o := range all.Contents {
		keys = append(keys, aws.ToString(o.Key))
		if _, err := client.DeleteObject(ctx, &s3.DeleteObjectInput{Bucket: &bucket, Key: o.Key}); err != nil {
			return err
		}
	}
	sort.Strings(keys)
	if strings.Join(keys, " ") != "big.bin copy/small.bin small.bin" {
		return fmt.Errorf("keys before removal: %v", keys)
	}
	_, err = client.DeleteBucket(ctx, &s3.DeleteBucketInput{Bucket: &bucket})
	return err
}

func main() {
	steps := []struct {
		name string
		fn   func() error
	}{
		{"make-bucket", makeBucket},
		{"put-get-head", putGetHead},
		{"list-paginator", listPaginator},
		{"upload-multipart", uploadMultipart},
		{"download-ranged", downloadRanged},
		{"copy-object", copyObject},
		{"delete-objects", deleteObjects},
		{"remove-bucket", removeBucket},
	}
	for _, s := range steps {
		if err := s.fn(); err != nil {
			fmt.Printf("FAIL %s: %s\n", s.name, strings.ReplaceAll(err.Error(), "\n", " "))
			fmt.Fprintf(os.Stderr, "--- %s: %v\n", s.name, err)
		} else {
			fmt.Printf("PASS %s\n", s.name)
		}
	}
	fmt.Println("DONE")
}
