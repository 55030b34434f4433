// The library's checkpoint call as a program of the tests, for the requests
// cvckpt does not make on this platform (another cluster's step, named by
// CV_CLUSTER_LIST in the environment):
//   cv_ckptcall <host.job.step> [continue|terminate|hold] [nowait]
// prints "cv_ckpt <answer> result <result>" and the error text on a line
// of its own, and ends with the answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvCkpt.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/base/CvError.h"
#include "cvapi/process/NetProcess.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: cv_ckptcall <host.job.step> [continue|terminate|hold] [nowait]\n");
        return 2;
    }
    try {
        ApiProcess::create(1);
    } catch (CvError *) {
        fprintf(stderr, "cv_ckptcall: no configuration\n");
        return 2;
    }
    CV_CKPT_ERROR_DATA ed = {};
    CV_CKPT_REQUEST r = {CV_API_VERSION, argv[1], CV_CKPT_CONTINUE, 1, 2, &ed, 0, 0, 0};
    if (argc > 2 && strcmp(argv[2], "terminate") == 0) r.ckpt_kind = CV_CKPT_TERMINATE;
    if (argc > 2 && strcmp(argv[2], "hold") == 0) r.ckpt_kind = CV_CKPT_HOLD;
    if (argc > 3 && strcmp(argv[3], "nowait") == 0) r.wait = 0;
    const int answer = cv_ckpt(&r);
    printf("cv_ckpt %d result %d\n%s\n", answer, r.result, ed.error_msg ? ed.error_msg : "");
    free(ed.error_msg);
    return answer;
}
