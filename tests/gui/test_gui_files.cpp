// The file-selection pop-ups of the window: which names they let through at
// each access level, where they start, and that their columns show.

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTreeView>
#include <algorithm>

#include "gui_fixture.h"
#include "sim/fixtures/image_writer.h"

namespace fwl {
namespace {

using guitest::GuiTest;
using guitest::WhenModal;
namespace fx = fixtures;

// Types a name into a file box's name field, as the operator would. What the
// box highlighted for an earlier name is let go first: with the field
// focused (as when a person types) the box does that itself, and the test
// cannot count on the focus.
void TypeName(QFileDialog* box, const QString& name) {
  auto* edit = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(edit, nullptr);
  for (auto* view : box->findChildren<QAbstractItemView*>())
    if (view->selectionModel()) view->selectionModel()->clearSelection();
  edit->setFocus();
  edit->setText(name);
}

class GuiFileTest : public GuiTest {
 protected:
  QString firmware, other;  // the program's firmware folder, and another folder

  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(QDir(tmp.path()).mkpath("firmware"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("other"));
    firmware = tmp.filePath("firmware");
    other = tmp.filePath("other");
    fx::ContainerLayout layout;
    layout.images = {fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 12, 3)))};
    const auto container = fx::BuildContainer(layout);
    const auto image = fx::BuildImage(fx::ApplicationImage("DXCU-B", 12, 3));
    for (const QString& name : {firmware + "/two.fct", firmware + "/TWO.FcT", firmware + "/two.fct.bin",
                                other + "/two.fct"})
      ASSERT_TRUE(fx::WriteFile(name.toStdString(), container));
    ASSERT_TRUE(fx::WriteFile((firmware + "/img.bin").toStdString(), image));
  }

  // The last line the open-firmware command wrote.
  std::string LastOpenLine() {
    const auto log = Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->rfind("FW OPEN: ", 0) == 0) return *it;
    return {};
  }
};

struct PickCase {
  const char* level;
  const char* file;  // in the firmware folder
  bool opens;
};

TEST_F(GuiFileTest, AtLevelZeroOnlyContainerNamesGetThroughInAnyCase) {
  const PickCase cases[] = {
      {"-l0", "two.fct", true},      {"-l0", "TWO.FcT", true},      {"-l0", "img.bin", false},
      {"-l0", "two.fct.bin", false}, {"-l9", "img.bin", true},      {"-l9", "two.fct", true},
  };
  for (const PickCase& c : cases) {
    Start({c.level});
    Click(Intro(), INTRO_CMD_ACCEPT);
    app->panel.fileAnswers.push_back({1, (firmware + "/" + c.file).toStdString()});
    Click(Main(), MAIN_CMD_OPEN_FW);
    EXPECT_EQ(LastOpenLine(), c.opens ? "FW OPEN: ready to flash !" : "FW OPEN: aborted !") << c.level << " " << c.file;
    EXPECT_EQ((app->loader.rec.ubMcFlag1 & MFX_FIRMWARE_OPEN) != 0, c.opens) << c.level << " " << c.file;
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(GuiFileTest, LogSaveTakesOnlyLogNames) {
  StartAccepted();
  for (const char* name : {"run.txt", "run.log.txt", "RUN.LOG"}) {
    app->panel.fileAnswers.push_back({2, tmp.filePath(name).toStdString()});
    Click(Main(), MAIN_CMD_LOG_SAVE);
    EXPECT_EQ(QFile::exists(tmp.filePath(name)), std::string(name) == "RUN.LOG") << name;
  }
}

TEST_F(GuiFileTest, OpenBoxRefusesAnotherExtensionStartsInTheRightFolderAndShowsItsColumns) {
  Start({}, /*scripted=*/false);
  Click(Intro(), INTRO_CMD_ACCEPT);
  app->panel.firmwareFolder = firmware.toStdString();

  QString startFolder, refusal;
  bool openAfterRefusal = false, columnsShown = false;
  int width = 0;
  WhenModal<QFileDialog>([&](QFileDialog* box) {
    startFolder = box->directory().absolutePath();
    width = box->width();
    if (auto* view = box->findChild<QTreeView*>(QStringLiteral("treeView"))) {
      QHeaderView* h = view->header();
      columnsShown = view->isVisible() && h->count() >= 4;
      for (int i = 0; i < 4 && columnsShown; ++i)
        columnsShown = !h->isSectionHidden(i) && h->sectionSize(i) > 0 &&
                       h->sectionViewportPosition(i) + h->sectionSize(i) <= view->viewport()->width();
      // Size, type and date are as wide as their texts and headings: none is cut short.
      for (int i = 1; i < 4 && columnsShown; ++i)
        columnsShown = h->sectionResizeMode(i) == QHeaderView::ResizeToContents && h->sectionSize(i) >= h->sectionSizeHint(i);
    }
    // A name with another extension, typed in: refused, and the box stays.
    WhenModal<QMessageBox>([&](QMessageBox* warning) {
      refusal = warning->text();
      warning->accept();
    });
    TypeName(box, "img.bin");
    QMetaObject::invokeMethod(box, "accept");
    openAfterRefusal = box->isVisible();
    TypeName(box, other + "/two.fct");
    QMetaObject::invokeMethod(box, "accept");
  });
  Click(Main(), MAIN_CMD_OPEN_FW);
  EXPECT_EQ(startFolder, firmware);  // nothing used yet in this run: the firmware folder
  const int screenWidth = MainWidget()->screen()->availableGeometry().width();
  EXPECT_GE(width, std::min(QtPanel::kFileDialogWidth, screenWidth));
  EXPECT_TRUE(columnsShown);
  EXPECT_TRUE(refusal.contains("*.FCT")) << refusal.toStdString();
  EXPECT_TRUE(openAfterRefusal);
  EXPECT_EQ(LastOpenLine(), "FW OPEN: ready to flash !");

  // The next open starts where the last file came from; the save box has a folder of its own.
  WhenModal<QFileDialog>([&](QFileDialog* box) {
    startFolder = box->directory().absolutePath();
    box->reject();
  });
  Click(Main(), MAIN_CMD_OPEN_FW);
  EXPECT_EQ(startFolder, other);
  EXPECT_EQ(LastOpenLine(), "FW OPEN: aborted !");
  WhenModal<QFileDialog>([&](QFileDialog* box) {
    startFolder = box->directory().absolutePath();
    box->reject();
  });
  Click(Main(), MAIN_CMD_LOG_SAVE);
  EXPECT_EQ(startFolder, QDir::currentPath());
}

TEST_F(GuiFileTest, SaveBoxRefusesAnotherExtension) {
  Start({}, /*scripted=*/false);
  Click(Intro(), INTRO_CMD_ACCEPT);
  QString refusal;
  WhenModal<QFileDialog>([&](QFileDialog* box) {
    WhenModal<QMessageBox>([&](QMessageBox* warning) {
      refusal = warning->text();
      warning->accept();
    });
    box->setDirectory(tmp.path());
    TypeName(box, "run.txt");
    QMetaObject::invokeMethod(box, "accept");
    box->reject();
  });
  Click(Main(), MAIN_CMD_LOG_SAVE);
  EXPECT_TRUE(refusal.contains("*.LOG")) << refusal.toStdString();
  EXPECT_FALSE(QFile::exists(tmp.filePath("run.txt")));
}

}  // namespace
}  // namespace fwl
