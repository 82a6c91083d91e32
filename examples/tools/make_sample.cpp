// Makes the face file, the masks and the example configuration of the bundled portrait: the face
// box, eyes and mouth from OpenCV's cascades, the 103 template landmarks moved onto the face by the
// similarity that puts the template eye centres on the detected ones, then the listed hand
// corrections; the person by cv::grabCut around the face, the hair as the person above the brows
// outside the skin; the configuration from the skin-mode test configuration with the edits below.
// Usage: make_sample [output folder] (default: examples/data). Writes faces.json, skin_mask.png,
// portrait_mask.png, hair_mask.png, skin_example.xml and overlay.png (the points over the photo, for
// checking by eye; not bundled).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "facebeauty/vfacetempl.h"

namespace {

constexpr int kPointNum = kTemplPts103Num;
constexpr float kConfidence = 0.9f;  // the cascades give no per-point confidence
// The forehead closes the skin polygon at this row of the template frame (the brows are near 168).
constexpr float kForeheadTopTempl = 145.0f;

// Hand corrections after checking the overlay by eye: point index and shift in photo pixels.
struct Correction {
    int index;
    int dx, dy;
    const char* why;
};
const Correction kCorrections[] = {
    // The face is narrower than the template on the image-left side: the jaw points lay on the hair
    // and the background beside the cheek.
    {0, 5, 0, "left temple onto the skin edge"},
    {1, 5, 0, "left cheek edge"},
    {2, 4, 0, "left cheek edge"},
    {3, 4, 0, "left cheek edge"},
    {4, 3, 0, "left jaw edge"},
    {5, 2, 0, "left jaw edge"},
    // The chin ends a little lower than the template's.
    {8, 0, 2, "chin"},
    {9, 0, 3, "chin"},
    {10, 0, 2, "chin"},
};

// The example configuration: only the skin graph softens (mode 0); quality, moire, depth and
// sharpness checks off; soften level 6 (the slider at 100 reaches the cap); a warm face gain; no
// hair, body or super-resolution net.
struct ConfigEdit {
    const char* pattern;
    const char* replace;
};
const ConfigEdit kConfigEdits[] = {
    {"<!--[^>]*-->", "<!-- Example configuration of the bundled portrait: skin soften, face gain; no quality, moire, depth or sharpness checks. -->"},
    {"<AlgoMode>[0-9]+</AlgoMode>", "<AlgoMode>0</AlgoMode>"},
    {"<(IQAConfig|RIXConfig|DepthConfig|RunCond|IQARunCond|RIXRunCond) use=\"1\"", "<$1 use=\"0\""},
    {"<DefaultSoftenLevel>[0-9]+</DefaultSoftenLevel>", "<DefaultSoftenLevel>6</DefaultSoftenLevel>"},
    {"<SkinSoftenConfig use=\"[0-9]\">", "<SkinSoftenConfig use=\"1\">"},
    {"<FaceGain use=\"[0-9]\">", "<FaceGain use=\"1\">"},
    {"<rGain female=\"[^\"]*\" male=\"[^\"]*\"/>", "<rGain female=\"4 4 4 4\" male=\"4 4 4 4\"/>"},
    {"<gGain female=\"[^\"]*\" male=\"[^\"]*\"/>", "<gGain female=\"2 2 2 2\" male=\"2 2 2 2\"/>"},
    {"<bGain female=\"[^\"]*\" male=\"[^\"]*\"/>", "<bGain female=\"0 0 0 0\" male=\"0 0 0 0\"/>"},
    {"(hairNetId|SRNetId)=\"[0-9]+\"", "$1=\"-1\""},
    {"<ModelConfig use=\"1\" nid=\"(7|8|9)\"", "<ModelConfig use=\"0\" nid=\"$1\""},
    // The body net's table admits no -1: the body effects are left out instead. With the list kept
    // and switched off, a body configuration is still chosen and every face's empty body box is
    // classified, an error line on every frame.
    {"  <BodyEffectConfigList [\\s\\S]*?</BodyEffectConfigList>\n", ""},
    // Skin modes need an HD net for every face: one of the face net's size for each face class.
    {"(Cond [^>]*faceNetId=\"3\")", "$1 faceHDNetId=\"11\""},
    {"(Cond [^>]*faceNetId=\"1\")", "$1 faceHDNetId=\"12\""},
    // Nothing of the face path reaches the background: the background weight (the seventh) of every
    // seven-value table is 0, as the HD tables already have it.
    {"((?:female|male)=\"(?:[-0-9.]+ ){5}[-0-9.]+) [-0-9.]+\"", "$1 0.00\""},
    {"(<Sharpen use=\"1\">(?:[-0-9.]+ ){5}[-0-9.]+) [-0-9.]+<", "$1 0.00<"},
    // The stand-in nets of make_models: three face-net outputs, one structure input, the mole
    // detector's nine outputs on a 64 x 64 input, and the two HD nets.
    {"<OutputNode>out_face0 out_face1 out_face2 out_face3</OutputNode>", "<OutputNode>out_face1 out_face2 out_face3</OutputNode>"},
    {"(<ModelPath>models/sut_net.json</ModelPath>\\s*<InputNode>)input_rgb input_mask", "$1input_rgb"},
    {"<ModelConfig use=\"1\" nid=\"5\"[^>]*>[\\s\\S]*?</ModelConfig>",
     "<ModelConfig use=\"1\" nid=\"5\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"64\" height=\"64\" "
     "inRPadding=\"-1\" outRPadding=\"-1\" dataType=\"0\">\n"
     "      <ModelPath>models/mole_net.json</ModelPath>\n"
     "      <BinPath>models/mole_net.bin</BinPath>\n"
     "      <InputNode>input_rgb</InputNode>\n"
     "      <OutputNode>s0 s1 s2 s3 c0 c1 c2 c3 p</OutputNode>\n"
     "    </ModelConfig>\n"
     "    <ModelConfig use=\"1\" nid=\"11\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"256\" height=\"256\" "
     "outWidth=\"256\" outHeight=\"256\" inRPadding=\"0\" outRPadding=\"0\" dataType=\"0\">\n"
     "      <ModelPath>models/face_hd_small.json</ModelPath>\n"
     "      <InputNode>input_rgb</InputNode>\n"
     "      <OutputNode>out_hd0 out_hd1</OutputNode>\n"
     "    </ModelConfig>\n"
     "    <ModelConfig use=\"1\" nid=\"12\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"4\" width=\"512\" height=\"512\" "
     "outWidth=\"512\" outHeight=\"512\" inRPadding=\"0\" outRPadding=\"0\" dataType=\"0\">\n"
     "      <ModelPath>models/face_hd_big.json</ModelPath>\n"
     "      <InputNode>input_rgb</InputNode>\n"
     "      <OutputNode>out_hd0 out_hd1</OutputNode>\n"
     "    </ModelConfig>"},
};

bool writeConfig(const std::string& path) {
    std::ifstream in(ZB_CONFIG_BASE);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    for (const ConfigEdit& e : kConfigEdits) {
        const std::regex re(e.pattern);
        if (!std::regex_search(xml, re)) {
            fprintf(stderr, "%s: no match for %s\n", ZB_CONFIG_BASE, e.pattern);
            return false;
        }
        xml = std::regex_replace(xml, re, e.replace);
    }
    std::ofstream out(path);
    out << xml;
    return static_cast<bool>(out);
}

struct Similarity {
    double s, c, sn;  // scale, cosine, sine
    cv::Point2d from, to;
    cv::Point2d map(cv::Point2d p) const {
        const cv::Point2d d = p - from;
        return {to.x + s * (c * d.x - sn * d.y), to.y + s * (sn * d.x + c * d.y)};
    }
};

cv::Point2d templCentre(int first, int last) {
    const int32_t* t = GetTemplPts103pt();
    cv::Point2d sum(0, 0);
    for (int i = first; i <= last; ++i) sum += cv::Point2d(t[2 * i], t[2 * i + 1]);
    return sum / static_cast<double>(last - first + 1);
}

cv::Point2d centre(const cv::Rect& r) { return {r.x + 0.5 * r.width, r.y + 0.5 * r.height}; }

bool loadCascade(cv::CascadeClassifier* c, const std::string& name) {
    const std::string path = std::string(ZB_HAAR_DIR) + "/" + name;
    if (!c->load(path)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

cv::Rect largest(const std::vector<cv::Rect>& rs) {
    cv::Rect best;
    for (const cv::Rect& r : rs) {
        if (r.area() > best.area()) best = r;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dataDir = ZB_SAMPLE_DATA_DIR;
    const std::string outDir = argc > 1 ? argv[1] : dataDir;
    const cv::Mat photo = cv::imread(dataDir + "/astronaut.png", cv::IMREAD_COLOR);
    if (photo.empty()) {
        fprintf(stderr, "cannot read %s/astronaut.png\n", dataDir.c_str());
        return 2;
    }
    cv::CascadeClassifier faceCascade, eyeCascade, smileCascade;
    if (!loadCascade(&faceCascade, "haarcascade_frontalface_default.xml") ||
        !loadCascade(&eyeCascade, "haarcascade_eye.xml") || !loadCascade(&smileCascade, "haarcascade_smile.xml")) {
        return 2;
    }
    cv::Mat gray;
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);

    std::vector<cv::Rect> found;
    faceCascade.detectMultiScale(gray, found, 1.1, 5, 0, cv::Size(80, 80));
    const cv::Rect face = largest(found);
    if (face.area() == 0) {
        fprintf(stderr, "no face found\n");
        return 1;
    }
    // Eyes in the upper half of the face, one each side of its middle.
    const cv::Rect upper(face.x, face.y, face.width, face.height / 2);
    eyeCascade.detectMultiScale(gray(upper), found, 1.05, 4, 0, cv::Size(face.width / 8, face.width / 8));
    std::vector<cv::Rect> leftEyes, rightEyes;
    for (cv::Rect r : found) {
        r += upper.tl();
        (centre(r).x < face.x + 0.5 * face.width ? leftEyes : rightEyes).push_back(r);
    }
    const cv::Rect eyeL = largest(leftEyes), eyeR = largest(rightEyes);
    if (eyeL.area() == 0 || eyeR.area() == 0) {
        fprintf(stderr, "eyes not found (%zu left, %zu right)\n", leftEyes.size(), rightEyes.size());
        return 1;
    }
    // The mouth in the lower third.
    const cv::Rect lower(face.x, face.y + 2 * face.height / 3, face.width, face.height - 2 * face.height / 3);
    smileCascade.detectMultiScale(gray(lower), found, 1.05, 15, 0, cv::Size(face.width / 5, face.height / 10));
    cv::Rect mouth = largest(found);
    if (mouth.area() != 0) mouth += lower.tl();

    // Template eye centres onto the detected ones.
    const cv::Point2d tL = templCentre(39, 50), tR = templCentre(51, 62);
    const cv::Point2d dL = centre(eyeL), dR = centre(eyeR);
    const double tAngle = std::atan2(tR.y - tL.y, tR.x - tL.x), dAngle = std::atan2(dR.y - dL.y, dR.x - dL.x);
    Similarity sim;
    sim.s = cv::norm(dR - dL) / cv::norm(tR - tL);
    sim.c = std::cos(dAngle - tAngle);
    sim.sn = std::sin(dAngle - tAngle);
    sim.from = tL;
    sim.to = dL;

    const int32_t* t = GetTemplPts103pt();
    std::vector<cv::Point> pts(kPointNum);
    for (int i = 0; i < kPointNum; ++i) {
        const cv::Point2d p = sim.map(cv::Point2d(t[2 * i], t[2 * i + 1]));
        pts[i] = cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    }
    for (const Correction& c : kCorrections) pts[c.index] += cv::Point(c.dx, c.dy);
    const int roll = static_cast<int>(std::lround(dAngle * 180.0 / CV_PI));
    std::string residual = "no mouth found";
    if (mouth.area() != 0) {
        const cv::Point2d r = sim.map(templCentre(75, 86)) - centre(mouth);
        std::ostringstream s;
        s.precision(1);
        s << std::fixed << "mouth residual (" << r.x << ", " << r.y << ") px";
        residual = s.str();
    }

    // Skin: the jaw line closed over the forehead, plus the neck by a YCrCb rule below the chin.
    std::vector<cv::Point> skinPoly(pts.begin(), pts.begin() + 19);
    {
        const double cx = 0.5 * (t[0] + t[36]), cy = 0.5 * (t[1] + t[37]);
        const double a = 0.5 * (t[36] - t[0]), b = cy - kForeheadTopTempl;
        for (int k = 1; k < 32; ++k) {
            const double th = CV_PI * k / 32.0;
            const cv::Point2d p = sim.map({cx + a * std::cos(th), cy - b * std::sin(th)});
            skinPoly.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
        }
    }
    cv::Mat skin(photo.size(), CV_8U, cv::Scalar(0));
    cv::fillPoly(skin, std::vector<std::vector<cv::Point>>{skinPoly}, cv::Scalar(255));
    cv::Mat ycrcb, neckRule;
    cv::cvtColor(photo, ycrcb, cv::COLOR_BGR2YCrCb);
    cv::inRange(ycrcb, cv::Scalar(40, 135, 80), cv::Scalar(255, 175, 125), neckRule);
    cv::Mat neckZone(photo.size(), CV_8U, cv::Scalar(0));
    const std::vector<cv::Point> zone = {pts[4], pts[14], {pts[14].x, pts[9].y + face.height / 2},
                                         {pts[4].x, pts[9].y + face.height / 2}};
    cv::fillPoly(neckZone, std::vector<std::vector<cv::Point>>{zone}, cv::Scalar(255));
    cv::Mat neck = neckRule & neckZone;
    cv::morphologyEx(neck, neck, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    skin |= neck;
    cv::GaussianBlur(skin, skin, {7, 7}, 2.0);
    const cv::Mat skinMask = 255 - skin;  // 0 on skin

    std::ofstream json(outDir + "/faces.json");
    json << "{\n  \"source\": \"made by examples/tools/make_sample.cpp: box from "
            "haarcascade_frontalface_default.xml, eyes from haarcascade_eye.xml, mouth from haarcascade_smile.xml; "
            "the 103 template landmarks mapped by the similarity that puts the template eye centres on the detected "
            "ones ("
         << residual << "); roll from the eye line, yaw and pitch 0; confidences 0.9 for every point (not measured); "
         << "hand corrections listed in examples/data/README.md\",\n";
    json << "  \"faces\": [\n    {\n";
    json << "      \"box\": [" << face.x << ", " << face.y << ", " << face.x + face.width << ", "
         << face.y + face.height << "],\n";
    json << "      \"roll\": " << roll << ",\n      \"yaw\": 0,\n      \"pitch\": 0,\n";
    json << "      \"keyPoses\": [" << roll << ".0, 0.0, 0.0],\n";
    json << "      \"keyParts\": [{\"type\": 1, \"pointNum\": " << kPointNum << "}],\n";
    json << "      \"confidences\": [";
    for (int i = 0; i < 8; ++i) json << (i ? ", " : "") << kConfidence;
    json << "],\n      \"points\": [\n";
    for (int i = 0; i < kPointNum; ++i) {
        json << (i % 8 == 0 ? "        " : "") << "[" << pts[i].x << ", " << pts[i].y << "]"
             << (i + 1 < kPointNum ? "," : "") << (i % 8 == 7 || i + 1 == kPointNum ? "\n" : " ");
    }
    json << "      ]\n    }\n  ]\n}\n";
    json.close();
    if (!json || !cv::imwrite(outDir + "/skin_mask.png", skinMask)) {
        fprintf(stderr, "cannot write into %s\n", outDir.c_str());
        return 2;
    }

    // The person: grabCut from a box around the face and shoulders down to the bottom edge, the skin
    // certain.
    const cv::Rect person = cv::Rect(face.x - face.width * 8 / 5, face.y - face.height / 2, face.width * 21 / 5, photo.rows) &
                            cv::Rect(0, 0, photo.cols, photo.rows);
    cv::Mat cut(photo.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    cut(person).setTo(cv::GC_PR_FGD);
    cut.setTo(cv::GC_FGD, skinMask < 128);
    cv::Mat bgModel, fgModel;
    cv::grabCut(photo, cut, person, bgModel, fgModel, 5, cv::GC_INIT_WITH_MASK);
    const cv::Mat isPerson = (cut == cv::GC_FGD) | (cut == cv::GC_PR_FGD);
    cv::Mat portraitMask(photo.size(), CV_8U, cv::Scalar(255));
    portraitMask.setTo(1, isPerson);
    // Hair: the person above the lowest brow point, outside the skin.
    int browBottom = 0;
    for (int i = 19; i <= 38; ++i) browBottom = std::max(browBottom, pts[i].y);
    cv::Mat above(photo.size(), CV_8U, cv::Scalar(0));
    above(cv::Rect(0, 0, photo.cols, browBottom)).setTo(255);
    cv::Mat hairMask(photo.size(), CV_8U, cv::Scalar(255));
    hairMask.setTo(0, isPerson & above & (skinMask >= 128));
    if (!cv::imwrite(outDir + "/portrait_mask.png", portraitMask) || !cv::imwrite(outDir + "/hair_mask.png", hairMask) ||
        !writeConfig(outDir + "/skin_example.xml")) {
        fprintf(stderr, "cannot write the masks or the configuration into %s\n", outDir.c_str());
        return 2;
    }

    cv::Mat overlay = photo.clone();
    overlay.setTo(cv::Scalar(255, 0, 255), skinMask < 128);
    cv::addWeighted(photo, 0.7, overlay, 0.3, 0.0, overlay);
    cv::rectangle(overlay, face, {0, 255, 0});
    for (const cv::Rect& r : {eyeL, eyeR, mouth}) cv::rectangle(overlay, r, {255, 255, 0});
    for (int i = 0; i < kPointNum; ++i) cv::circle(overlay, pts[i], 1, i < 95 ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 0, 255), -1);
    cv::Mat hairTint = overlay.clone();
    hairTint.setTo(cv::Scalar(0, 255, 0), hairMask < 128);
    cv::addWeighted(overlay, 0.7, hairTint, 0.3, 0.0, overlay);
    std::vector<std::vector<cv::Point>> personOutline;
    cv::findContours(isPerson.clone(), personOutline, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(overlay, personOutline, -1, {255, 128, 0}, 1);
    cv::imwrite(outDir + "/overlay.png", overlay);
    // The face enlarged 4x with the point numbers.
    constexpr int kZoom = 4;
    const cv::Rect around = cv::Rect(face.x - face.width / 3, face.y - face.height / 3, face.width * 5 / 3,
                                     face.height * 5 / 3) &
                            cv::Rect(0, 0, photo.cols, photo.rows);
    cv::Mat zoom;
    cv::resize(photo(around), zoom, {}, kZoom, kZoom, cv::INTER_CUBIC);
    cv::Mat skinZoom;
    cv::resize(skinMask(around), skinZoom, {}, kZoom, kZoom, cv::INTER_NEAREST);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(skinZoom < 128, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(zoom, contours, -1, {255, 0, 255}, 1);
    for (int i = 0; i < kPointNum; ++i) {
        const cv::Point q = (pts[i] - around.tl()) * kZoom + cv::Point(kZoom / 2, kZoom / 2);
        cv::circle(zoom, q, 2, i < 95 ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 0, 255), -1);
        cv::putText(zoom, std::to_string(i), q + cv::Point(3, -3), cv::FONT_HERSHEY_PLAIN, 0.7, {0, 255, 0});
    }
    cv::imwrite(outDir + "/overlay_face.png", zoom);
    printf("face %d %d %d %d, eyes (%.0f, %.0f) (%.0f, %.0f), roll %d, %s\n", face.x, face.y, face.width, face.height,
           dL.x, dL.y, dR.x, dR.y, roll, residual.c_str());
    return 0;
}
