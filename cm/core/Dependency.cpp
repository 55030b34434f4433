// The dependency of a step on other steps of its job: the user's text is
// evaluated over the job's attributes (the return codes of its finished
// named steps), then the job's and the step's own fields.
#include "cm/core/Queues.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"

using namespace cm_queues;

namespace {

// The job's attributes: return codes of its finished named steps.
class JobAttributeResolver : public ExprResolver {
  public:
    explicit JobAttributeResolver(cmJob *job) : _job(job) {}
    int lookup(const char *name, ExprValue &value) const override {
        int i = 0;
        if (job_attribute_int(_job, name, &i)) {
            value.set_int(i);
            return 1;
        }
        string text;
        if (job_attribute_text(_job, name, &text)) {
            value.set_string(text.chars());
            return 1;
        }
        return 0;
    }

  private:
    cmJob *_job;
};

bool blank(const char *s) {
    for (; *s != '\0'; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    return true;
}

}  // namespace

DependencyResult evaluate_dependency(const char *text, cmJob *job, cmStep *step, string *why) {
    if (text == nullptr || blank(text)) return DEPENDENCY_TRUE;

    // The user's text alone must be one complete expression: a text that
    // closes the parenthesis of the statement below is refused here.
    string alone("DEPENDENCY = ");
    alone += text;
    EXPR *probe = scan(alone.chars());
    if (probe == nullptr) {
        if (why != nullptr) why->sprintf("dependency \"%s\" is not a valid expression", text);
        return DEPENDENCY_FALSE;
    }
    free_expr(probe);

    string statement;
    statement.sprintf("DEPENDENCY = (%s)", text);
    EXPR *expr = scan(statement.chars());
    if (expr == nullptr) {
        if (why != nullptr) why->sprintf("dependency \"%s\" is not a valid expression", text);
        return DEPENDENCY_FALSE;
    }
    if (step != nullptr)
        dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", step->id().chars(), statement.chars());

    JobAttributeResolver attributes(job);
    ContextResolver job_names(job);
    ContextResolver step_names(step);
    int result = 1;
    const int rc = evaluate_bool(expr, &result, &attributes, job != nullptr ? &job_names : nullptr,
                                 step != nullptr ? &step_names : nullptr);
    free_expr(expr);
    if (result == 0) return DEPENDENCY_FALSE;
    if (rc < 0) return DEPENDENCY_UNDECIDED;
    return DEPENDENCY_TRUE;
}
