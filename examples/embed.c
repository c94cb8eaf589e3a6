/* Embeds the server in a host program: start, read a report, stop. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <quorvane_s3.h>

int main(void) {
    char root[] = "/tmp/quorvane-embed-XXXXXX";
    if (!mkdtemp(root)) return 1;
    int port = 19380;
    while (s3_server_start(port, root, "", "") != 0)        /* keys "" = no authentication */
        if (++port == 19400) { fprintf(stderr, "start failed: %s\n", s3_last_error()); return 1; }
    printf("quorvane-s3 %s on port %d: %s\n", s3_version(), port, s3_get_stats_json());
    s3_server_stop();
    rmdir(root);
    return s3_server_status() == 0 ? 0 : 1;
}
