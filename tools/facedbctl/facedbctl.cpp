// facedbctl: connects through the face store (bootstrapping role, database and
// tables as the daemon does), describes one table and runs a fixed sequence of
// statements on the face table, printing the rows it reads.
#include "facedbctl.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/face_psql_manager.h"

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Defaults for the tool's options. No flag sets host, so it always stays 127.0.0.1.
struct ToolSettings {
    std::string user = "postgres";
    std::string dbName = "test";
    std::string table = "vx_face_db";
    std::string host = "127.0.0.1";
    std::string port = "5433";
    std::string modelDir = "/data/vxface/model/";
    // A tool run by hand gives up on a server that does not come up.
    unsigned waitSeconds = 30;
};

// Names written by the insert and then by the update, so the two SELECT printouts differ.
constexpr const char *kFirstTestName = "facedbctl_subject_a";
constexpr const char *kSecondTestName = "facedbctl_subject_b";

using Instances = std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>>;

// Logs each row's uid, subject id and name, then its embedding joined with ", ".
void PrintInstances(const Instances &instances) {
    for (const auto &instance : instances) {
        spdlog::info("{} {} {} \nembed: [{}]", instance->uid, instance->subject_id, instance->subject_name,
                     qelt::vexa::joinStr(instance->embed, ", "));
    }
}

// Init must succeed before any statement. The store waits up to waitSeconds for the server before
// giving up.
int Run(const ToolSettings &settings, const std::string &logDirectory) {
    spdlog::info("facedbctl");
    qelt::InitCvLogger(logDirectory);

    qelt::vexa::FacePsqlManager store;
    store.SetStartupWaitLimit(std::chrono::seconds(settings.waitSeconds));
    if (!store.Init(settings.user, settings.dbName, settings.host, settings.port)) {
        std::cerr << "Fail to init psql connection!" << std::endl;
        if (!store.LastInitError().empty()) {
            // A permanent error is printed as "reason: ", otherwise as a timeout, e.g. "no answer
            // within 30 s: ".
            std::cerr << (store.LastInitErrorPermanent() ? "reason: "
                                                          : "no answer within " +
                                                                std::to_string(settings.waitSeconds) + " s: ")
                      << store.LastInitError() << std::endl;
        }
        return EXIT_FAILURE;
    }
    // Describing the table first stops on a wrong name or missing rights before anything is
    // written.
    if (!store.DescribeTable(settings.table)) {
        std::cerr << "Cannot describe table, maybe wrong name / no access right?" << std::endl
                  << "table: \"" << settings.table << "\"" << std::endl;
        return EXIT_FAILURE;
    }

    spdlog::info("Do INSERT");
    auto instance = std::make_shared<qelt::optiva::ObjectIDs>();
    instance->subject_id = 10;
    instance->subject_name = kFirstTestName;
    instance->embed = {123.0f, 456.0f, 789.0f};
    Instances toInsert{instance};
    store.Insert(toInsert);

    spdlog::info("Do SELECT");
    Instances selected;
    // An empty column list and empty clause are passed, with no row condition.
    store.Select({}, "", selected);
    PrintInstances(selected);

    spdlog::info("Do UPDATE");
    // The same object is reused with new values, but only the two named columns are written, and
    // only on rows with uid below 5.
    instance->subject_id = 3;
    instance->subject_name = kSecondTestName;
    store.Update(*instance, {"subject_id", "subject_name"}, "WHERE uid<5");

    spdlog::info("Do DELETE");
    // The results of Insert, Update and Delete are not checked, so the second SELECT shows
    // whatever rows remain.
    store.Delete("WHERE uid=5");

    spdlog::info("Do SELECT");
    selected.clear();
    store.Select({}, "", selected);
    PrintInstances(selected);
    return EXIT_SUCCESS;
}

}  // namespace

// CLI11_PARSE returns from here with CLI11's exit code on help or a parse error. Exceptions thrown
// by Run become EXIT_FAILURE with their message on stderr.
int RunFacedbctl(int argc, char **argv, const std::string &logDirectory) {
    ToolSettings settings;
    // The defaults in the help strings are written by hand and must be kept in step with
    // ToolSettings.
    CLI::App app{"Vx Face Console Mock DB Communicator"};
    app.add_option("-u,--user", settings.user, "Set psql username, default=postgres");
    app.add_option("-d, --database", settings.dbName, "Set psql db name connect to, default=test");
    app.add_option("-t, --table", settings.table, "Set psql table name to interact with, default=vx_face_db");
    app.add_option("-p,--port", settings.port, "Set psql db port connect to, default=5433");
    app.add_option("-m,--modelDir", settings.modelDir, "Assign the model dir used by recognizer");
    app.add_option("-w,--wait", settings.waitSeconds,
                   "Seconds to wait for the psql server to come up, default=30");
    CLI11_PARSE(app, argc, argv);

    try {
        return Run(settings, logDirectory);
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return EXIT_FAILURE;
    }
}
