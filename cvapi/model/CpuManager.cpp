#include "cvapi/model/CpuManager.h"

CV_ALLOC_HOOK_DEFINE(CpuManager, CpuManager)
CV_ALLOC_HOOK_DEFINE(McmManager, McmManager)
CV_ALLOC_HOOK_DEFINE(CvMcm, CvMcm)
CV_ALLOC_HOOK_DEFINE(PCoreManager, PCoreManager)
CV_ALLOC_HOOK_DEFINE(CvPCore, CvPCore)
