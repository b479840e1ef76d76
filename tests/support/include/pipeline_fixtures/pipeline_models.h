// A model directory for the face recognizer: every model file under its stem,
// each with outputs the tests know. The enrolment detector reports one fixed
// box, the landmark model fixed points inside the box it is given, the pose
// model a frontal pose, the extractor an embedding that is a fixed linear
// function of the crop's channel averages; the other detectors find nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vexa_test/test_env.h"

namespace pipeline_fixtures {

// The twelve model stems of the recognizer.
const std::vector<std::string> &ModelStems();

// Writes the models of `stems` into `dir` (which must exist); returns the
// paths written. Unknown stems throw std::invalid_argument.
std::vector<std::string> WriteModels(const std::string &dir, const std::vector<std::string> &stems = ModelStems());

// A temporary directory holding "<tmp>/models" with the models written. The
// detectors and the anti-spoofing model choose their variant by words of the
// path, so the temporary part never holds one of them.
class ModelDirectory {
public:
    explicit ModelDirectory(const std::vector<std::string> &stems = ModelStems());
    // The model directory to hand to Init.
    const std::string &path() const { return models; }
    // The temporary directory around it, free for the test's other files.
    const std::string &root() const { return dir->path(); }

private:
    std::unique_ptr<vexa_test::TempDir> dir;
    std::string models;
};

// The box the enrolment detector reports, in pixels of its 640 x 640 input;
// in a frame it is scaled by frame size / letterboxed size (aspect kept).
cv::Rect2f EnrollBoxInInput();
// That box in a w x h frame.
cv::Rect2f EnrollBoxInFrame(int width, int height);
// The five landmarks as fractions of the box the landmark model is given:
// the 112 x 112 alignment template divided by 112, so aligning a square box
// is a pure scale and shift.
const std::vector<cv::Point2f> &LandmarkFractions();
// Confidence of the enrolment detector's face.
float EnrollConfidence();

// The photographs of the tests, found when the build was configured (empty
// path when one was not installed).
std::string GraceHopperPhoto();
std::string Messi5Photo();
std::string AstronautPhoto();
std::vector<std::string> Photographs();

// Pictures made from a photograph: the file as installed, half its size,
// re-encoded as PNG, turned a quarter clockwise, eight copies in one picture.
enum class PhotoVariant { Original, Half, Png, Rotated, EightCopies };
const std::vector<PhotoVariant> &AllPhotoVariants();
// Writes the picture `variant` of `photo` to `<dir>/<stem>` plus the
// variant's extension; returns the path. Throws std::runtime_error when the
// photograph cannot be read or the picture written.
std::string WritePhotoVariant(const std::string &photo, PhotoVariant variant, const std::string &dir,
                              const std::string &stem);
// An image folder of the three photographs as identities "grace_hopper",
// "messi5" and "astronaut" (one sub-folder each), each holding `variants`.
// Returns the files written by identity.
std::map<std::string, std::vector<std::string>> WritePhotoFolder(
    const std::string &folder, const std::vector<PhotoVariant> &variants = AllPhotoVariants());
// A larger folder for timing runs: `identities` sub-folders ("id00", ...)
// of `perIdentity` pictures each, cycling through photographs and variants.
void WriteBulkPhotoFolder(const std::string &folder, int identities, int perIdentity);

}  // namespace pipeline_fixtures
