// Multi-cluster records (see CvMCluster.h).
#include "cvapi/model/CvMCluster.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

#include "cvapi/streams/CvStream.h"

static const char *const kClusterLock = "cluster_cm_lock";

CV_FIELD_TABLE(CvMCluster, Context, CV_FIELD(CvMCluster, _name, CV_MCLUSTER_NAME, "Name"))

CvMCluster *(*CvMCluster::_locateFcn)(const string &, const char *) = nullptr;

int CvMCluster::matches(Element *key)
{
    return key != nullptr && key->type() == CV_STRING &&
           strcmpx(static_cast<ElementString *>(key)->value().chars(), _name.chars()) == 0;
}

int CvMCluster::routeFastPath(CvStream &s) { return s.route(_name); }

CvMCluster *CvMCluster::locate(Element &key)
{
    if (_locateFcn == nullptr || key.type() != CV_STRING)
        return nullptr;
    return _locateFcn(static_cast<ElementString &>(key).value(), "CvMCluster::locate");
}

int CvClusterAttribute::matches(Element *key)
{
    return key != nullptr && key->type() == CV_INTEGER && key->to_int() == 0;
}

CvMCluster::CvMCluster(const string &name) : _name(name), _cluster_cm_lock(1, 0), _flags(0), _refs(1) {}

CvMCluster::~CvMCluster() {}

int CvMCluster::flagIsSet(int bits)
{
    CV_READ_LOCK(_cluster_cm_lock, kClusterLock);
    const int set = (_flags & bits) == bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
    return set;
}

void CvMCluster::setFlag(int bits)
{
    CV_WRITE_LOCK(_cluster_cm_lock, kClusterLock);
    _flags |= bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
}

void CvMCluster::clearFlag(int bits)
{
    CV_WRITE_LOCK(_cluster_cm_lock, kClusterLock);
    _flags &= ~bits;
    CV_UNLOCK(_cluster_cm_lock, kClusterLock);
}

int CvMCluster::get_ref(const char *tag)
{
    const int n = ++_refs;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_ALWAYS, "+REF(MCLUSTER): %s: count incremented to %d, label %s.\n", _name.chars(), n,
                 tag != nullptr ? tag : "NULL");
    return n;
}

int CvMCluster::rel_ref(const char *tag)
{
    // The name is copied before the change: the record may be gone after it.
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    string name;
    if (trace)
        name = _name;
    const int n = --_refs;
    if (trace)
        dprintfx(D_ALWAYS, "-REF(MCLUSTER): %s: count decremented to %d, label %s.\n", name.chars(), n,
                 tag != nullptr ? tag : "NULL");
    if (n == 0)
        delete this;
    return n;
}

int CvMCluster::scale_across_wait()
{
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr ? c->get_int(KW_SCALE_ACROSS_SCHEDULING_TIMEOUT) : 300;
}

void CvMClusterList::add(CvMCluster *c)
{
    if (c == nullptr)
        return;
    c->get_ref("CvMClusterList::add");
    _clusters.push_back(c);
}

void CvMClusterList::clear()
{
    for (CvMCluster *c : _clusters)
        c->rel_ref("CvMClusterList::clear");
    _clusters.clear();
}
