// The feedback page: its checks and the ticket it sends.
#include "features/feedback/feedback.h"

#include <gtest/gtest.h>

#include "support/pages/page_models_fixture.h"

namespace {

// Reads every support_tickets row through the signed-in client. The size checks below expect each
// test to start with no tickets.
QJsonArray tickets(BackendClient& client) {
    const BackendResult r = apptest::await(client.select("support_tickets", RestQuery()));
    return r.data.toArray();
}

// The snapshot function supplies the diagnostics; its region and load show up unchanged in the
// stored row. A blank subject is stored as null and the message is trimmed, while type, status and
// attachments are fixed by the model.
TEST_F(SignedIn, feedback_inserts_one_ticket_and_closes_the_page) {
    FeedbackModel feedback(client.get(), [] {
        return ConnectionSnapshot{"connected", QStringLiteral("DE"), 35};
    });
    feedback.setCategory("question");
    feedback.setSubject("   ");
    feedback.setMessage("  How do I change the server?  ");
    QSignalSpy sent(&feedback, &FeedbackModel::sent);
    feedback.submit();
    // submitting turns true at once. The second submit is ignored while it stays true, which the
    // single stored row confirms.
    EXPECT_TRUE(feedback.submitting());
    // A second press while sending does nothing.
    feedback.submit();
    ASSERT_TRUE(sent.wait(10000));
    EXPECT_FALSE(feedback.submitting());
    // Success uses the same snack bar as errors, without the red flag.
    EXPECT_EQ(SnackBarHost::instance()->text(), "Thank you! Your feedback has been received.");
    EXPECT_FALSE(SnackBarHost::instance()->red());

    const QJsonArray rows = tickets(*client);
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject t = rows[0].toObject();
    EXPECT_EQ(t["type"], "feedback");
    EXPECT_EQ(t["category"], "question");
    EXPECT_TRUE(t["subject"].isNull());
    EXPECT_EQ(t["message"], "How do I change the server?");
    EXPECT_EQ(t["status"], "open");
    EXPECT_EQ(t["attachments"], QJsonArray());
    EXPECT_TRUE(t["app_version"].toString().contains('+'));
    const QJsonObject d = t["diagnostics"].toObject();
    EXPECT_EQ(d["tunnel_state"], "connected");
    EXPECT_EQ(d["selected_server_region"], "DE");
    EXPECT_EQ(d["selected_server_load_percent"], 35);
    EXPECT_FALSE(d["os_version"].toString().isEmpty());
}

// With diagnostics turned off the row stores an empty object, not an object of nulls. The subject
// is trimmed.
TEST_F(SignedIn, feedback_without_diagnostics_sends_an_empty_object) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setAttachDiagnostics(false);
    feedback.setSubject(" Crash ");
    feedback.setMessage("It crashed on start.");
    QSignalSpy sent(&feedback, &FeedbackModel::sent);
    feedback.submit();
    ASSERT_TRUE(sent.wait(10000));
    const QJsonObject t = tickets(*client).first().toObject();
    EXPECT_EQ(t["subject"], "Crash");
    EXPECT_EQ(t["diagnostics"], QJsonObject());
}

// A nine-character message is stopped locally: submitting never turns true, the red text is the
// same one validateFeedbackMessage returns, and no row is written.
TEST_F(SignedIn, short_feedback_is_refused_before_any_request) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setMessage("123456789");
    feedback.submit();
    EXPECT_FALSE(feedback.submitting());
    EXPECT_EQ(SnackBarHost::instance()->text(), "Add a bit more detail (at least 10 characters).");
    EXPECT_TRUE(SnackBarHost::instance()->red());
    EXPECT_TRUE(tickets(*client).isEmpty());
}

// Signing out first makes the request itself fail. The model then clears submitting, shows a
// generic red text, and keeps the message so it can be sent again.
TEST_F(SignedIn, feedback_failure_keeps_the_fields_and_shows_the_red_text) {
    FeedbackModel feedback(client.get(), [] { return ConnectionSnapshot{}; });
    feedback.setMessage("The map is empty today.");
    apptest::await(client->signOut());
    feedback.submit();
    ASSERT_TRUE(waitFor(&feedback, &FeedbackModel::changed, [&] { return !feedback.submitting(); }));
    EXPECT_EQ(SnackBarHost::instance()->text(), "Unable to send feedback. Please try again later.");
    EXPECT_TRUE(SnackBarHost::instance()->red());
    EXPECT_EQ(feedback.message(), "The map is empty today.");
}

// Each case breaks one field and expects an error result, not a thrown error. A bad category or a
// subject over 80 characters names its field in the text, while a short message gets the same
// wording as the page check. Signed out, valid input fails with a state error.
TEST_F(SignedIn, submit_feedback_checks_in_order) {
    struct Case {
        const char* category;
        QString subject;
        const char* message;
        const char* error;
    };
    for (const Case& c :
         {Case{"praise", "", "long enough text", "Invalid argument(s) (category): Invalid category."},
          Case{"bug", QString(81, 'x'), "long enough text",
               "Invalid argument(s) (subject): Subject too long."},
          Case{"bug", "", "short", "Invalid argument(s): Add a bit more detail (at least 10 characters)."}}) {
        const BackendResult r =
            apptest::await(submitFeedback(c.category, {}, c.message, c.subject, client.get()));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.text().toStdString(), c.error);
    }
    apptest::await(client->signOut());
    const BackendResult r = apptest::await(submitFeedback("bug", {}, "long enough text", "", client.get()));
    EXPECT_EQ(r.error.text(), "Bad state: User not logged in.");
}

}  // namespace
