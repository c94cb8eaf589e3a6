// The aws-chunked body framing: chunk lines (signed or bare sizes), chunk data, the terminal
// chunk, trailer lines and the trailer signature, each signature checked against the chain
// armed for the request (auth/stream).
#pragma once
#include "http/intake.h"

// Reads an aws-chunked body from in->src into in's file up to the empty line after its
// trailers; 0, or -1 with the last-error text set (s_stream_sigfail set for a signature
// mismatch, in->refusal for a trailer the request did not announce).
int aws_chunked_read(intake* in);
