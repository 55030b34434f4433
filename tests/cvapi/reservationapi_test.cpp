// The library's reservation routines that need no daemon: the classes of
// reservation ids and their completion, the names of the return codes,
// and the bind request's refusals before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/model/CmdRecords.h"

namespace {

TEST(ReservationIds, ClassesAndCompletion)
{
    setenv("CV_MACHINE_NAME", "here", 1);
    struct Case {
        const char *id;
        int type;
        const char *full;  // "" when not valid
    } cases[] = {
        {"12", RESERVATION_ID_NUMBER, "here.12.r"},
        {"node1.12", RESERVATION_ID_HOST, "node1.12.r"},
        {"node1.example.com.12", RESERVATION_ID_HOST, "node1.example.com.12.r"},
        {"12.r", RESERVATION_ID_FULL, "here.12.r"},
        {"node1.12.r", RESERVATION_ID_FULL, "node1.12.r"},
        {"node1.12.r.3", RESERVATION_ID_OCCURRENCE, "node1.12.r.3"},
        {"12.r.0", RESERVATION_ID_OCCURRENCE, "here.12.r.0"},
        {"", RESERVATION_ID_NOT_VALID, ""},
        {"r1", RESERVATION_ID_NOT_VALID, ""},
        {"node1.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1..12", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.", RESERVATION_ID_NOT_VALID, ""},
        {".12", RESERVATION_ID_NOT_VALID, ""},
        {"node1.0.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1.99999999999.r", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.r.x", RESERVATION_ID_NOT_VALID, ""},
        {"node1.12.q", RESERVATION_ID_NOT_VALID, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(parseReservationIdType(c.id), c.type);
        EXPECT_STREQ(formFullRid(c.id).chars(), c.full);
    }
    EXPECT_EQ(parseReservationIdType(nullptr), RESERVATION_ID_NOT_VALID);
    unsetenv("CV_MACHINE_NAME");
}

TEST(ReservationReturnCodes, NamesOfTheOneTable)
{
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "RESERVATION_OK"},
        {-2, "RESERVATION_TOO_CLOSE"},
        {-5, "RESERVATION_API_NO_REPLY"},
        {-17, "RESERVATION_NOT_EXIST"},
        {-18, "RESERVATION_REQUEST_DATA_NOT_VALID"},
        {-39, "RESERVATION_OCCURRENCE_OVERLAP"},
        {-41, "RESERVATION_SCALE_ACROSS_STEP"},
        {-22, "RESERVATION_ERROR"},
        {7, "RESERVATION_ERROR"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(reservation_rc(c.code), c.name) << c.code;
}

// Refusals of the library itself: nothing is sent, -18 with a message.
TEST(ReservationBind, RefusedBeforeSending)
{
    char step[] = "node1.5.0";
    char bad_step[] = "node1..5";
    char *steps[] = {step, nullptr};
    char *bad_steps[] = {bad_step, nullptr};
    char *none[] = {nullptr};
    char good_id[] = "node1.12.r";
    char bad_id[] = "node1.r";
    struct Case {
        const char *what;
        CV_BIND_PARMS request;
        const char *message;
    } cases[] = {
        {"no steps", {none, good_id, 0, 0}, "no job step named"},
        {"a step id that is not one", {bad_steps, good_id, 0, 0}, "2512-232"},
        {"a reservation id that is not one", {steps, bad_id, 0, 0}, "2512-885"},
        {"no reservation id to bind to", {steps, nullptr, 0, 0}, "2512-885"},
        {"a binding method that is not one", {steps, good_id, 0, 2}, "binding method"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        CvError *err = nullptr;
        EXPECT_EQ(cv_bind(CV_API_VERSION, &err, &c.request), RESERVATION_REQUEST_DATA_NOT_VALID);
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err->text().chars()).find(c.message), std::string::npos) << err->text().chars();
        delete err;
    }
    CvError *err = nullptr;
    EXPECT_EQ(cv_bind(CV_API_VERSION + 1, &err, &cases[0].request), RESERVATION_REQUEST_DATA_NOT_VALID);
    delete err;
}

}  // namespace
