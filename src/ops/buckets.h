// ListBuckets, CreateBucket, DeleteBucket, HeadBucket, GetBucketLocation.
#pragma once
#include "http/message.h"

// GET on the service root.
void op_list_buckets(const http_request& rq);
// PUT on a bucket.
void op_create_bucket(const http_request& rq);
// DELETE on a bucket.
void op_delete_bucket(const http_request& rq);
// HEAD on a bucket.
void op_head_bucket(const http_request& rq);
// GET on a bucket with location (the router found the directory).
void op_get_bucket_location(const http_request& rq);
