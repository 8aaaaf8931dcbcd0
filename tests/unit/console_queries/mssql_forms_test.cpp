// SQL Server's own statement forms, which no test server here can run: the statements the
// queries send on a recording SQL Server connection, checked for the forms that differ (new-row
// ids through OUTPUT INSERTED, bound row limits, bracket-quoted keyword columns, TOP n).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console_queries/queries.h"
#include "console_queries_fixture.h"
#include "datastore/store.h"

namespace {

// Answers every statement with one row holding 7 and records it.
class RecordingConnection : public datastore::db::Connection {
public:
    // Reporting mssql makes the queries build SQL Server's statement forms, although nothing here
    // runs them.
    datastore::db::Dialect dialect() const override { return datastore::db::Dialect::mssql; }
    datastore::db::Result query(std::string_view sql,
                                const datastore::db::Params& params) override {
        // Each statement is kept in call order so tests can match exact texts; last_params keeps
        // only the latest call's parameters, so a parameter check must follow the one statement it
        // concerns.
        statements.emplace_back(sql);
        last_params = params;
        datastore::db::Result r;
        // A SELECT, or any statement with OUTPUT, gets one row holding 7, which the queries read
        // back as a new row's id or a result; every other statement gets no rows and an affected
        // count of 1.
        if (sql.rfind("SELECT", 0) == 0 || sql.find("OUTPUT") != std::string_view::npos)
            r.rows.push_back(datastore::db::Row({datastore::db::Value(7)}));
        r.affected = 1;
        return r;
    }
    void set_autocommit(bool) override {}
    bool autocommit() const override { return true; }
    void commit() override {}
    void rollback() override {}
    bool in_transaction() const override { return false; }

    std::vector<std::string> statements;
    datastore::db::Params last_params;
};

class MssqlForms : public ::testing::Test {
protected:
    // conn_ is declared before store_ and q_, so it is built first and destroyed last, and stays
    // alive for as long as the store that LendOne hands it to.
    MssqlForms()
        : store_(std::make_shared<datastore::Store>(
              datastore::Kind::mssql, datastore::db::Dialect::mssql, "app", "",
              std::make_unique<console_queries::testing::LendOne>(conn_))),
          q_(console_queries::make_queries(store_)) {}
    // Only a whole-text match counts, so any change in spacing, case or column order fails the
    // check.
    bool sent(const std::string& text) const {
        for (const auto& s : conn_.statements)
            if (s == text) return true;
        return false;
    }
    // Every recorded statement, one per line, streamed into failure messages.
    std::string all() const {
        std::string out;
        for (const auto& s : conn_.statements) out += s + "\n";
        return out;
    }

    RecordingConnection conn_;
    std::shared_ptr<datastore::Store> store_;
    std::unique_ptr<console_queries::Queries> q_;
};

// The id 7 in both places of the answer comes from the recording connection's one-row reply to the
// OUTPUT INSERTED insert.
TEST_F(MssqlForms, NewRowIdsComeFromOutputInserted) {
    EXPECT_EQ(q_->create_rule("{}", "{}", "1"),
              R"({"rules":[{"id":7,"condition":"{}","action":"{}","ruleType":"1"}],)"
              R"("status":"Success","id":7})");
    EXPECT_TRUE(
        sent("INSERT INTO rule_table (rcondition, action, rule_type) OUTPUT "
             "INSERTED.rule_id VALUES (?, ?, ?)"))
        << all();
    // Cleared so that the widget check sees only the statements of create_widget.
    conn_.statements.clear();
    q_->create_widget("gauge", "w", "d", "t", "k", "{}", "3");
    EXPECT_TRUE(
        sent("INSERT INTO widget ([type], name, device, topic, [data], timestamp, "
             "dashboard_id, [key]) OUTPUT INSERTED.id VALUES (?, ?, ?, ?, ?, ?, ?, ?)"))
        << all();
}

TEST_F(MssqlForms, RowLimits) {
    // With no client and no topic, exactly one statement is expected, and the limit 3 is bound as
    // its last parameter instead of being written into the text.
    q_->get_recent_events(std::nullopt, std::nullopt, 3);
    ASSERT_EQ(conn_.statements.size(), 1u);
    EXPECT_NE(conn_.statements[0].find("ORDER BY m.timestamp DESC, m.msg_id DESC OFFSET 0 ROWS "
                                       "FETCH NEXT ? ROWS ONLY"),
              std::string::npos)
        << all();
    EXPECT_EQ(conn_.last_params.back(), datastore::db::Value(3));
    conn_.statements.clear();
    q_->get_data("d", "t");
    ASSERT_EQ(conn_.statements.size(), 1u);
    // get_data writes its limit into the text as TOP 5 rather than binding it.
    EXPECT_EQ(conn_.statements[0].rfind("SELECT TOP 5 m.message", 0), 0u) << all();
    conn_.statements.clear();
    // The page size 10 is written into the text here, while the offset is the bound parameter.
    q_->get_rules(10);
    EXPECT_NE(all().find("ORDER BY rule_id OFFSET ? ROWS FETCH NEXT 10 ROWS ONLY"),
              std::string::npos)
        << all();
}

}  // namespace
