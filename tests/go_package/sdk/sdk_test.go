// A user's test package: the AWS SDK for Go v2 against the server that quorvanes3test runs in
// this process, every test in parallel on a bucket of its own. Run once as it is and once
// with -auth, where the server checks every signature.
package sdk

import (
	"bytes"
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"testing"

	"github.com/aws/aws-sdk-go-v2/aws"
	"github.com/aws/aws-sdk-go-v2/credentials"
	"github.com/aws/aws-sdk-go-v2/feature/s3/manager"
	"github.com/aws/aws-sdk-go-v2/service/s3"
	"github.com/aws/smithy-go"

	"quorvanes3"
	"quorvanes3/quorvanes3test"
)

var auth = flag.Bool("auth", false, "start the server with keys: every request must be signed")

func TestMain(m *testing.M) {
	flag.Parse()
	opts := quorvanes3.Options{}
	if *auth {
		opts.AccessKey, opts.SecretKey = "sdk-access-key", "sdk-secret-key"
	}
	quorvanes3test.Main(m, opts)
}

// client is an S3 client for b signing with creds (b's own keys when nil).
func client(b quorvanes3test.Target, creds aws.CredentialsProvider) *s3.Client {
	if creds == nil {
		creds = credentials.NewStaticCredentialsProvider(b.AccessKey, b.SecretKey, "")
	}
	return s3.New(s3.Options{
		Region:           b.Region,
		Credentials:      creds,
		EndpointResolver: s3.EndpointResolverFromURL(b.Endpoint),
		UsePathStyle:     b.PathStyle,
		// A test should see the server's first answer, not a later one.
		Retryer: aws.NopRetryer{},
	})
}

func TestPutAndGet(t *testing.T) {
	t.Parallel()
	b := quorvanes3test.Bucket(t)
	c, ctx := client(b, nil), context.Background()
	_, err := c.PutObject(ctx, &s3.PutObjectInput{
		Bucket: aws.String(b.Name), Key: aws.String("docs/hello.txt"), Body: bytes.NewReader([]byte("hello, world")),
		ContentType: aws.String("text/plain"), Metadata: map[string]string{"owner": "sdk"},
	})
	if err != nil {
		t.Fatalf("PutObject: %v", err)
	}
	out, err := c.GetObject(ctx, &s3.GetObjectInput{Bucket: aws.String(b.Name), Key: aws.String("docs/hello.txt")})
	if err != nil {
		t.Fatalf("GetObject: %v", err)
	}
	defer out.Body.Close()
	body, err := io.ReadAll(out.Body)
	if err != nil || string(body) != "hello, world" {
		t.Errorf("body %q (%v)", body, err)
	}
	if aws.ToString(out.ContentType) != "text/plain" || out.Metadata["owner"] != "sdk" {
		t.Errorf("content type %q, metadata %v", aws.ToString(out.ContentType), out.Metadata)
	}
	_, err = c.GetObject(ctx, &s3.GetObjectInput{Bucket: aws.String(b.Name), Key: aws.String("docs/missing")})
	if code := errorCode(err); code != "NoSuchKey" {
		t.Errorf("GetObject of a missing key: %v", err)
	}
}

func TestListObjectsV2Paginator(t *testing.T) {
	t.Parallel()
	b := quorvanes3test.Bucket(t)
	c, ctx := client(b, nil), context.Background()
	const n = 25
	for i := 0; i < n; i++ {
		key := fmt.Sprintf("logs/%02d.txt", i)
		if _, err := c.PutObject(ctx, &s3.PutObjectInput{Bucket: aws.String(b.Name), Key: aws.String(key),
			Body: bytes.NewReader([]byte(key))}); err != nil {
			t.Fatalf("PutObject %s: %v", key, err)
		}
	}
	p := s3.NewListObjectsV2Paginator(c, &s3.ListObjectsV2Input{Bucket: aws.String(b.Name), MaxKeys: 10})
	var keys []string
	pages := 0
	for p.HasMorePages() {
		page, err := p.NextPage(ctx)
		if err != nil {
			t.Fatalf("page %d: %v", pages+1, err)
		}
		pages++
		for _, o := range page.Contents {
			keys = append(keys, aws.ToString(o.Key))
		}
	}
	if pages != 3 || len(keys) != n {
		t.Fatalf("%d keys in %d pages, want %d in 3", len(keys), pages, n)
	}
	for i, k := range keys {
		if want := fmt.Sprintf("logs/%02d.txt", i); k != want {
			t.Errorf("key %d = %q, want %q", i, k, want)
		}
	}
}

func TestManagerMultipartUpload(t *testing.T) {
	t.Parallel()
	b := quorvanes3test.Bucket(t)
	c, ctx := client(b, nil), context.Background()
	// Three parts: two of the smallest size S3 allows, and a shorter last one.
	data := make([]byte, 2*manager.MinUploadPartSize+123457)
	for i := range data {
		data[i] = byte(i*7 + i/4096)
	}
	up := manager.NewUploader(c, func(u *manager.Uploader) {
		u.PartSize = manager.MinUploadPartSize
		u.Concurrency = 3
	})
	res, err := up.Upload(ctx, &s3.PutObjectInput{Bucket: aws.String(b.Name), Key: aws.String("big.bin"),
		Body: bytes.NewReader(data)})
	if err != nil {
		t.Fatalf("Upload: %v", err)
	}
	if res.UploadID == "" || len(res.CompletedParts) != 3 {
		t.Errorf("not a multipart upload of 3 parts: upload id %q, %d parts", res.UploadID, len(res.CompletedParts))
	}
	out, err := c.GetObject(ctx, &s3.GetObjectInput{Bucket: aws.String(b.Name), Key: aws.String("big.bin")})
	if err != nil {
		t.Fatalf("GetObject: %v", err)
	}
	defer out.Body.Close()
	got, err := io.ReadAll(out.Body)
	if err != nil || !bytes.Equal(got, data) {
		t.Errorf("read back %d bytes (%v), want the %d uploaded", len(got), err, len(data))
	}
	if etag := aws.ToString(out.ETag); len(etag) < 3 || etag[len(etag)-3:] != `-3"` {
		t.Errorf("ETag %s is not that of a 3-part upload", etag)
	}
}

// With keys, a request signed with other keys or none is refused; without, the server serves
// an unsigned client too.
func TestSignatures(t *testing.T) {
	t.Parallel()
	b := quorvanes3test.Bucket(t)
	ctx := context.Background()
	cases := []struct {
		name  string
		creds aws.CredentialsProvider
		want  string // the error code with authentication on; "" when served
	}{
		{"own keys", nil, ""},
		{"wrong secret", credentials.NewStaticCredentialsProvider(b.AccessKey, "not-the-secret", ""), "SignatureDoesNotMatch"},
		{"unsigned", aws.AnonymousCredentials{}, "AccessDenied"},
	}
	if b.Server.Auth() != *auth {
		t.Fatalf("server authentication %v, want %v", b.Server.Auth(), *auth)
	}
	for _, k := range cases {
		k := k
		t.Run(k.name, func(t *testing.T) {
			t.Parallel()
			c := client(b, k.creds)
			key := "by-" + k.name
			_, err := c.PutObject(ctx, &s3.PutObjectInput{Bucket: aws.String(b.Name), Key: aws.String(key),
				Body: bytes.NewReader([]byte(k.name))})
			want := k.want
			if !*auth {
				want = ""
			}
			if code := errorCode(err); code != want {
				t.Fatalf("PutObject: error %v, want code %q", err, want)
			}
			_, err = c.HeadObject(ctx, &s3.HeadObjectInput{Bucket: aws.String(b.Name), Key: aws.String(key)})
			if want == "" && err != nil {
				t.Errorf("HeadObject of the stored object: %v", err)
			}
		})
	}
}

// errorCode is the S3 error code of err, "" for nil.
func errorCode(err error) string {
	if err == nil {
		return ""
	}
	var api smithy.APIError
	if errors.As(err, &api) {
		return api.ErrorCode()
	}
	return "not an S3 error: " + err.Error()
}
