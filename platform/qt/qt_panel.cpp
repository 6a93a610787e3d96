#include "platform/qt/qt_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QProgressBar>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeView>
#include <algorithm>
#include <initializer_list>

#include "platform/qt/progress_text.h"
#include "platform/qt/qt_controls.h"
#include "ui_main_panel.h"
#include "ui_settings_panel.h"
#include "ui_terms_panel.h"

namespace fwl {

namespace {

constexpr const char* kCtrlIdProperty = "ctrlId";
constexpr const char* kRingValuesProperty = "ringValues";
constexpr const char* kFailedProperty = "fwlFailed";  // a progress bar marked failed

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// Control numbers each panel must carry for the logic to work.
const std::initializer_list<int>& RequiredControls(int resource) {
  static const std::initializer_list<int> kMain = {
      MAIN_RING_CONNECT, MAIN_CMD_TARGET_A, MAIN_CMD_TARGET_B, MAIN_CMD_TARGET_C, MAIN_IP_OCTET1,
      MAIN_IP_OCTET2,    MAIN_IP_OCTET3,    MAIN_IP_OCTET4,    MAIN_STR_NODE_NO,  MAIN_FILE_TABLE,
      MAIN_CPU_TABLE,    MAIN_LOG,          MAIN_CMD_SETTINGS, MAIN_CMD_EXIT,     MAIN_CMD_OPEN_FW,
      MAIN_CMD_LOG_CLR,  MAIN_CMD_LOG_SAVE, MAIN_CMD_TEST};
  static const std::initializer_list<int> kSett = {SETT_TIME1,     SETT_TIME1 + 1,  SETT_TIME1 + 2,
                                                   SETT_TIME1 + 3, SETT_TIME1 + 4,  SETT_RETRIES,
                                                   SETT_BLOCK_MODE, SETT_SPEED_RING, SETT_CMD_OK,
                                                   SETT_CMD_HELP,  SETT_FAST_STEPPING};
  static const std::initializer_list<int> kIntro = {INTRO_TEXT, INTRO_CMD_ACCEPT, INTRO_CMD_DISCARD};
  static const std::initializer_list<int> kNone = {};
  switch (resource) {
    case kResMain: return kMain;
    case kResSett: return kSett;
    case kResIntro: return kIntro;
    default: return kNone;
  }
}

// "*.log" -> "*.log *.LOG": file names on this platform are case-sensitive,
// the patterns of the panels are not meant to be.
QString CaseFreePatterns(const std::string& patterns) {
  QStringList out;
  for (const QString& p : Q(patterns).split(';', Qt::SkipEmptyParts)) {
    const QString t = p.trimmed();
    if (t.isEmpty()) continue;
    for (const QString& v : {t, t.toLower(), t.toUpper()})
      if (!out.contains(v)) out << v;
  }
  return out.join(' ');
}

// The extension a restricted file box insists on: "FCT" for "*.FCT"; empty
// when the box is not restricted or its pattern names no single extension.
QString RestrictedSuffix(const FileSelectRequest& request) {
  if (!request.restrictExtension) return {};
  const QString p = Q(request.defaultPattern).trimmed();
  if (!p.startsWith(QStringLiteral("*."))) return {};
  const QString ext = p.mid(2);
  if (ext.isEmpty() || ext.contains('*') || ext.contains('?') || ext.contains(';') || ext.contains('[')) return {};
  return ext;
}

// True when the file name ends in ".<suffix>", in any case; always true for no suffix.
bool HasSuffix(const QString& path, const QString& suffix) {
  if (suffix.isEmpty()) return true;
  return QFileInfo(path).suffix().compare(suffix, Qt::CaseInsensitive) == 0;
}

// A file box that refuses a name without its extension and stays open, so
// that the operator can pick again.
class RestrictedFileDialog : public QFileDialog {
 public:
  RestrictedFileDialog(QWidget* parent, const QString& title, const QString& folder, QString suffix)
      : QFileDialog(parent, title, folder), suffix_(std::move(suffix)) {}

  void accept() override {
    for (const QString& f : selectedFiles()) {
      // A folder typed into the name field is opened by the box itself.
      if (QFileInfo(f).isDir()) break;
      if (!HasSuffix(f, suffix_)) {
        QMessageBox box(QMessageBox::Warning, windowTitle(),
                        QStringLiteral("Only *.%1 files can be chosen here.\n%2 is not one.")
                            .arg(suffix_.toUpper(), QFileInfo(f).fileName()),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
      }
    }
    QFileDialog::accept();
  }

 private:
  QString suffix_;
};

// Text colour that stays readable on a cell background.
QColor ContrastText(QColor background) {
  const int luma = (background.red() * 299 + background.green() * 587 + background.blue() * 114) / 1000;
  return luma < 110 ? QColor(Qt::white) : QColor(Qt::black);
}

}  // namespace

QtPanel::QtPanel() {
  monotonic_.start();
  mainTimer_.setTimerType(Qt::PreciseTimer);
  mainTimer_.setInterval(kMainTickMs);
  textTimer_.setTimerType(Qt::PreciseTimer);
  textTimer_.setInterval(kTextTickMs);
  connect(&mainTimer_, &QTimer::timeout, this, [this] { OnMainTimer(); });
  connect(&textTimer_, &QTimer::timeout, this, [this] { OnTextTimer(); });
  clock_.start();
}

QtPanel::~QtPanel() {
  mainTimer_.stop();
  textTimer_.stop();
  if (waitCursor_) QApplication::restoreOverrideCursor();
  for (auto& [handle, rec] : panels_) delete rec.widget;
}

bool QtPanel::InitRuntime() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

int QtPanel::LoadPanel(int, const std::string&, int resource) {
  // The three panels are compiled in from their forms; the panel file name
  // only names the set they belong to.
  auto* w = new QWidget(nullptr, Qt::Window);
  switch (resource) {
    case kResMain: {
      Ui::MainPanel ui;
      ui.setupUi(w);
      break;
    }
    case kResSett: {
      Ui::SettingsPanel ui;
      ui.setupUi(w);
      break;
    }
    case kResIntro: {
      Ui::TermsPanel ui;
      ui.setupUi(w);
      break;
    }
    default: delete w; return -1;
  }

  PanelRec rec;
  rec.resource = resource;
  rec.widget = w;
  for (QWidget* child : w->findChildren<QWidget*>()) {
    bool ok = false;
    const int id = child->property(kCtrlIdProperty).toInt(&ok);
    if (ok && !rec.controls.count(id)) rec.controls[id] = child;
  }
  for (int id : RequiredControls(resource)) {
    if (!rec.controls.count(id)) {
      delete w;
      return -1;
    }
  }

  const int handle = nextHandle_++;
  panels_[handle] = rec;
  w->installEventFilter(this);
  for (const auto& [id, control] : rec.controls) ConnectControl(handle, id, control);

  // The abort key of a panel: Escape, delivered as a key press to the panel callback.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, [this, handle] { DeliverPanelEvent(handle, EVENT_KEYPRESS, VAL_ESC_VKEY); });

  if (resource == kResMain) {
    if (auto* log = TextBox(handle, MAIN_LOG)) {
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      log->setFont(mono);
      log->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    SetupCpuTable(Table(handle, MAIN_CPU_TABLE));
    if (auto* files = Table(handle, MAIN_FILE_TABLE)) {
      files->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
      files->verticalHeader()->setMinimumWidth(110);
      for (int r = 0; r < files->rowCount(); ++r) files->setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
    }
  }
  return handle;
}

void QtPanel::SetupCpuTable(QTableWidget* table) {
  if (!table) return;
  // The revisions and the state are as wide as their texts; the progress bar takes the rest.
  QHeaderView* header = table->horizontalHeader();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  if (table->columnCount() >= CPU_TABLE_PROGRESS_COLUMN)
    header->setSectionResizeMode(CPU_TABLE_PROGRESS_COLUMN - 1, QHeaderView::Stretch);
  table->verticalHeader()->setMinimumWidth(110);
  for (int r = 0; r < table->rowCount(); ++r) table->setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
}

void QtPanel::ConnectControl(int panel, int control, QWidget* widget) {
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    // A ring's item values: "0,1,...,100" in the form, else the item index.
    const QStringList values = combo->property(kRingValuesProperty).toString().split(',', Qt::SkipEmptyParts);
    for (int i = 0; i < combo->count() && i < values.size(); ++i) combo->setItemData(i, values[i].trimmed().toInt());
    connect(combo, &QComboBox::activated, this, [this, panel, control](int) { DeliverControlEvent(panel, control, EVENT_COMMIT); });
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    connect(button, &QAbstractButton::clicked, this, [this, panel, control] { DeliverControlEvent(panel, control, EVENT_COMMIT); });
  } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
    connect(spin, &QAbstractSpinBox::editingFinished, this,
            [this, panel, control] { DeliverControlEvent(panel, control, EVENT_COMMIT); });
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    connect(edit, &QLineEdit::editingFinished, this, [this, panel, control] { DeliverControlEvent(panel, control, EVENT_COMMIT); });
  }
  widget->installEventFilter(this);
}

bool QtPanel::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Close:
      for (const auto& [handle, rec] : panels_) {
        if (rec.widget == watched) {
          // A panel is never closed by its frame: its callback decides what a
          // close means (the settings panel hides, the main panel ignores it).
          event->ignore();
          const int h = handle;
          DeliverPanelEvent(h, EVENT_CLOSE);
          return true;
        }
      }
      break;
    case QEvent::FocusIn: {
      // Focus the operator moves counts as "got focus"; focus that Qt restores
      // when a window is activated again (or after a menu) does not by itself.
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
          reason == Qt::ShortcutFocusReason)
        EnterControl(watched);
      break;
    }
    case QEvent::FocusOut:
      // Leaving for a menu of the control itself is no leaving.
      if (watched == entered_ && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) entered_ = nullptr;
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      // A click into a control that kept the focus while its window was in
      // the background (the click that activates the window): Qt restored the
      // focus with no operator reason, and the click brings no new focus
      // event. The click is the operator entering the control.
      if (auto* w = qobject_cast<QWidget*>(watched); w && w->hasFocus() && entered_ != watched) EnterControl(watched);
      break;
    case QEvent::KeyPress: {
      // Likewise typing into such a control after coming back with the keyboard.
      const int key = static_cast<QKeyEvent*>(event)->key();
      const bool navigation = key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Escape ||
                              key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
                              key == Qt::Key_Meta || key == Qt::Key_AltGr;
      if (auto* w = qobject_cast<QWidget*>(watched); w && !navigation && w->hasFocus() && entered_ != watched)
        EnterControl(watched);
      break;
    }
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

void QtPanel::EnterControl(QObject* watched) {
  for (const auto& [handle, rec] : panels_) {
    for (const auto& [id, control] : rec.controls) {
      if (control == watched) {
        entered_ = watched;
        const int h = handle, c = id;
        DeliverControlEvent(h, c, EVENT_GOT_FOCUS);
        return;
      }
    }
  }
}

void QtPanel::DeliverControlEvent(int panel, int control, int event, int data1, int data2) {
  const PanelRec* rec = Find(panel);
  if (!rec) return;
  const auto it = controlCallbacks_.find({rec->resource, control});
  if (it == controlCallbacks_.end() || depth_ > 0) return;
  const ControlCallback cb = it->second;  // the callback may discard the panel
  CatchUpQuietTicks();  // the callback sees the clock where it would be without batching
  {
    DepthGuard guard(depth_);
    cb(panel, control, event, data1, data2);
  }
  Retime();
}

void QtPanel::DeliverPanelEvent(int panel, int event, int data1, int data2) {
  const PanelRec* rec = Find(panel);
  if (!rec) return;
  const auto it = panelCallbacks_.find(rec->resource);
  if (it == panelCallbacks_.end() || depth_ > 0) return;
  const PanelCallback cb = it->second;
  CatchUpQuietTicks();
  {
    DepthGuard guard(depth_);
    cb(panel, event, data1, data2);
  }
  Retime();
}

void QtPanel::SetControlCallback(int resource, int control, ControlCallback callback) {
  controlCallbacks_[{resource, control}] = std::move(callback);
}

void QtPanel::SetPanelCallback(int resource, PanelCallback callback) { panelCallbacks_[resource] = std::move(callback); }

const QtPanel::PanelRec* QtPanel::Find(int panel) const {
  const auto it = panels_.find(panel);
  return it == panels_.end() ? nullptr : &it->second;
}

QWidget* QtPanel::PanelWidget(int panel) const {
  const PanelRec* rec = Find(panel);
  return rec ? rec->widget : nullptr;
}

QWidget* QtPanel::Control(int panel, int control) const {
  const PanelRec* rec = Find(panel);
  if (!rec) return nullptr;
  const auto it = rec->controls.find(control);
  return it == rec->controls.end() ? nullptr : it->second;
}

int QtPanel::PanelOfResource(int resource) const {
  for (const auto& [handle, rec] : panels_)
    if (rec.resource == resource) return handle;
  return -1;
}

QTableWidget* QtPanel::Table(int panel, int control) const { return qobject_cast<QTableWidget*>(Control(panel, control)); }

QPlainTextEdit* QtPanel::TextBox(int panel, int control) const {
  return qobject_cast<QPlainTextEdit*>(Control(panel, control));
}

void QtPanel::DisplayPanel(int panel) {
  QWidget* w = PanelWidget(panel);
  if (!w) return;
  const PanelRec* rec = Find(panel);
  // Pop-up panels open over the middle of the main panel.
  const int mainHandle = PanelOfResource(kResMain);
  QWidget* mainWidget = PanelWidget(mainHandle);
  if (rec->resource != kResMain && mainWidget && mainWidget->isVisible() && !w->isVisible()) {
    w->adjustSize();
    const QPoint center = mainWidget->frameGeometry().center();
    w->move(center - QPoint(w->width() / 2, w->height() / 2));
  }
  w->show();
  w->raise();
  w->activateWindow();
}

void QtPanel::HidePanel(int panel) {
  if (QWidget* w = PanelWidget(panel)) {
    w->hide();
    ActivateMainPanel();
  }
}

void QtPanel::ActivateMainPanel() {
  // When a panel on top goes away, the operator carries on in the main panel.
  QWidget* mainWidget = PanelWidget(PanelOfResource(kResMain));
  if (mainWidget && mainWidget->isVisible() && mainWidget->isEnabled()) mainWidget->activateWindow();
}

void QtPanel::DiscardPanel(int panel) {
  const auto it = panels_.find(panel);
  if (it == panels_.end()) return;
  QWidget* w = it->second.widget;
  panels_.erase(it);
  entered_ = nullptr;
  w->hide();
  // The discard may come from a callback of one of the panel's own buttons.
  w->deleteLater();
  ActivateMainPanel();
}

void QtPanel::SetPanelDimmed(int panel, bool dimmed) {
  QWidget* w = PanelWidget(panel);
  if (!w) return;
  w->setEnabled(!dimmed);
  if (!dimmed && w->isVisible() && !QApplication::activeWindow()) w->activateWindow();
}

void QtPanel::SetPanelTitle(int panel, const std::string& title) {
  if (QWidget* w = PanelWidget(panel)) w->setWindowTitle(Q(title));
}

void QtPanel::SetPanelAttribute(int panel, int attribute, int value) {
  // Attributes the logic sets without relying on their effect are only kept.
  auto it = panels_.find(panel);
  if (it != panels_.end()) it->second.attributes[attribute] = value;
}

void QtPanel::SetCtrlVal(int panel, int control, int value) {
  QWidget* w = Control(panel, control);
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    const int i = combo->findData(value);
    if (i >= 0) combo->setCurrentIndex(i);
  } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
    spin->setValue(value);  // clamped to the field's range
  } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
    check->setChecked(value != 0);
  } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
    bar->setValue(value);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(QString::number(value));
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(QString::number(value));
  }
}

int QtPanel::GetCtrlVal(int panel, int control) {
  QWidget* w = Control(panel, control);
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    const QVariant v = combo->currentData();
    return v.isValid() ? v.toInt() : std::max(0, combo->currentIndex());
  }
  if (auto* spin = qobject_cast<QSpinBox*>(w)) return spin->value();
  if (auto* check = qobject_cast<QCheckBox*>(w)) return check->isChecked() ? 1 : 0;
  if (auto* bar = qobject_cast<QProgressBar*>(w)) return bar->value();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toInt();
  return 0;
}

void QtPanel::SetCtrlString(int panel, int control, const std::string& text) {
  QWidget* w = Control(panel, control);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(Q(text));
  else if (auto* label = qobject_cast<QLabel*>(w)) label->setText(Q(text));
  else if (auto* box = qobject_cast<QPlainTextEdit*>(w)) box->setPlainText(Q(text));
  else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(Q(text));
}

std::string QtPanel::GetCtrlString(int panel, int control) {
  QWidget* w = Control(panel, control);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return S(edit->text());
  if (auto* label = qobject_cast<QLabel*>(w)) return S(label->text());
  if (auto* box = qobject_cast<QPlainTextEdit*>(w)) return S(box->toPlainText());
  if (auto* combo = qobject_cast<QComboBox*>(w)) return S(combo->currentText());
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return S(button->text());
  return {};
}

void QtPanel::SetCtrlDimmed(int panel, int control, bool dimmed) {
  QWidget* w = Control(panel, control);
  if (!w) return;
  logicDimmed_[{panel, control}] = dimmed;
  const bool busyDimmed = waitCursor_ && panel == busyPanel_ &&
                          std::find(busyControls_.begin(), busyControls_.end(), control) != busyControls_.end();
  w->setEnabled(!dimmed && !busyDimmed);
}

void QtPanel::SetBusyControls(int panel, std::vector<int> controls, int stop) {
  busyPanel_ = panel;
  busyControls_ = std::move(controls);
  stopControl_ = stop;
  ApplyBusyDimming();
}

void QtPanel::ApplyBusyDimming() {
  if (busyPanel_ < 0) return;
  for (int id : busyControls_) {
    QWidget* w = Control(busyPanel_, id);
    if (!w) continue;
    const auto it = logicDimmed_.find({busyPanel_, id});
    const bool logic = it != logicDimmed_.end() && it->second;
    w->setEnabled(!logic && !waitCursor_);
  }
  if (QWidget* stop = Control(busyPanel_, stopControl_)) stop->setEnabled(waitCursor_);
}

void QtPanel::SetActiveCtrl(int panel, int control) {
  if (QWidget* w = Control(panel, control)) w->setFocus(Qt::OtherFocusReason);
}

void QtPanel::AppendText(int panel, int control, const std::string& text) {
  QPlainTextEdit* box = TextBox(panel, control);
  if (!box || text.empty()) return;
  QScrollBar* bar = box->verticalScrollBar();
  const bool follow = bar->value() >= bar->maximum();
  // Appended as given: a text without a final newline leaves the line open
  // for the next text, as the sequences' "... ok\n" completions expect.
  QTextCursor cursor(box->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(Q(text));
  // The log follows its last line unless the operator has scrolled back to read.
  if (follow) bar->setValue(bar->maximum());
}

void QtPanel::ResetTextBox(int panel, int control) {
  if (QPlainTextEdit* box = TextBox(panel, control)) box->clear();
}

int QtPanel::GetNumTextBoxLines(int panel, int control) {
  QPlainTextEdit* box = TextBox(panel, control);
  if (!box) return 0;
  const QTextDocument* doc = box->document();
  int n = doc->blockCount();
  // A text that ends with a newline has an empty block after it: no line yet.
  if (doc->lastBlock().text().isEmpty()) --n;
  return std::max(0, n);
}

std::string QtPanel::GetTextBoxLine(int panel, int control, int index) {
  QPlainTextEdit* box = TextBox(panel, control);
  if (!box || index < 0 || index >= GetNumTextBoxLines(panel, control)) return {};
  return S(box->document()->findBlockByNumber(index).text());
}

void QtPanel::DeleteTextBoxLine(int panel, int control, int index) {
  QPlainTextEdit* box = TextBox(panel, control);
  if (!box || index < 0 || index >= GetNumTextBoxLines(panel, control)) return;
  const QTextBlock block = box->document()->findBlockByNumber(index);
  QTextCursor cursor(block);
  const QTextBlock next = block.next();
  if (next.isValid()) {
    cursor.setPosition(next.position(), QTextCursor::KeepAnchor);  // the line and its newline
  } else {
    // The last, unfinished line: remove its text and leave an empty line to write on.
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

void QtPanel::SetTableCellVal(int panel, int control, int column, int row, const std::string& text) {
  QTableWidget* t = Table(panel, control);
  if (!t || column < 1 || row < 1 || column > t->columnCount() || row > t->rowCount()) return;
  QTableWidgetItem* item = t->item(row - 1, column - 1);
  if (!item) {
    item = new QTableWidgetItem();
    item->setTextAlignment(Qt::AlignCenter);
    t->setItem(row - 1, column - 1, item);
  }
  item->setText(Q(text));
}

void QtPanel::SetTableCellColor(int panel, int control, int column, int row, std::uint32_t rgb) {
  QTableWidget* t = Table(panel, control);
  if (!t || column < 1 || row < 1 || column > t->columnCount() || row > t->rowCount()) return;
  QTableWidgetItem* item = t->item(row - 1, column - 1);
  if (!item) {
    item = new QTableWidgetItem();
    item->setTextAlignment(Qt::AlignCenter);
    t->setItem(row - 1, column - 1, item);
  }
  const QColor c(static_cast<QRgb>(rgb & 0xFFFFFFu));
  item->setBackground(c);
  item->setForeground(ContrastText(c));
}

void QtPanel::SetTableRowLabel(int panel, int control, int row, const std::string& label) {
  QTableWidget* t = Table(panel, control);
  if (!t || row < 1 || row > t->rowCount()) return;
  t->setVerticalHeaderItem(row - 1, new QTableWidgetItem(Q(label)));
}

void QtPanel::InsertTableRows(int panel, int control, int beforeRow, int count) {
  QTableWidget* t = Table(panel, control);
  if (!t || count <= 0) return;
  int at = (beforeRow < 1 || beforeRow > t->rowCount()) ? t->rowCount() : beforeRow - 1;
  for (int i = 0; i < count; ++i, ++at) {
    t->insertRow(at);
    t->setVerticalHeaderItem(at, new QTableWidgetItem(QString()));
  }
}

void QtPanel::EnsureProgressBar(QTableWidget* table, int rowIndex) {
  if (table->cellWidget(rowIndex, CPU_TABLE_PROGRESS_COLUMN - 1)) return;
  auto* bar = new QProgressBar();
  bar->setRange(0, 100);
  bar->setTextVisible(true);
  table->setCellWidget(rowIndex, CPU_TABLE_PROGRESS_COLUMN - 1, bar);
}

void QtPanel::SetCpuProgress(int row, int percent) {
  QTableWidget* t = Table(PanelOfResource(kResMain), MAIN_CPU_TABLE);
  if (!t || row < 1 || row > t->rowCount() || t->columnCount() < CPU_TABLE_PROGRESS_COLUMN) return;
  if (percent < 0) {
    t->removeCellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1);
    progressRuns_.erase(row);
    return;
  }
  percent = std::min(100, percent);
  EnsureProgressBar(t, row - 1);
  auto* bar = qobject_cast<QProgressBar*>(t->cellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1));
  if (!bar) return;
  if (bar->property(kFailedProperty).toBool()) {
    // A new run on this row: the failure mark of the last one goes.
    bar->setProperty(kFailedProperty, false);
    bar->setStyleSheet(QString());
    progressRuns_.erase(row);
  }

  // The rate counts from the bar's first step: what comes before it (the
  // erase, the first block) is no measure of the transfer. A value going back
  // is a new pass.
  const std::int64_t now = clockMs ? clockMs() : monotonic_.elapsed();
  auto it = progressRuns_.find(row);
  if (it == progressRuns_.end() || percent < it->second.lastPercent) {
    it = progressRuns_.insert_or_assign(row, ProgressRun{now, percent, percent, false}).first;
  } else if (!it->second.stepped && percent > it->second.lastPercent) {
    it->second = ProgressRun{now, percent, percent, true};
  }
  it->second.lastPercent = percent;

  ProgressFigures f;
  f.percent = percent;
  f.startPercent = it->second.startPercent;
  f.seconds = static_cast<double>(now - it->second.startMs) / 1000.0;
  std::uint64_t total = 0;
  if (progressBytes && progressBytes(row, total)) f.totalBytes = total;
  bar->setValue(percent);
  bar->setFormat(Q(ProgressText(f)));
}

void QtPanel::FailCpuProgress(int row, const QString& text) {
  QTableWidget* t = Table(PanelOfResource(kResMain), MAIN_CPU_TABLE);
  if (!t || row < 1 || row > t->rowCount() || t->columnCount() < CPU_TABLE_PROGRESS_COLUMN) return;
  EnsureProgressBar(t, row - 1);
  auto* bar = qobject_cast<QProgressBar*>(t->cellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1));
  if (!bar) return;
  bar->setProperty(kFailedProperty, true);
  bar->setStyleSheet(QStringLiteral("QProgressBar { color: white; background: #b00000; text-align: center; }"
                                    "QProgressBar::chunk { background: #ff4040; }"));
  bar->setFormat(text);
  progressRuns_.erase(row);
}

bool QtPanel::CpuProgressFailed(int row) const {
  QTableWidget* t = Table(PanelOfResource(kResMain), MAIN_CPU_TABLE);
  if (!t || row < 1 || row > t->rowCount() || t->columnCount() < CPU_TABLE_PROGRESS_COLUMN) return false;
  auto* bar = qobject_cast<QProgressBar*>(t->cellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1));
  return bar && bar->property(kFailedProperty).toBool();
}

QString QtPanel::CpuProgressText(int row) const {
  QTableWidget* t = Table(PanelOfResource(kResMain), MAIN_CPU_TABLE);
  if (!t || row < 1 || row > t->rowCount() || t->columnCount() < CPU_TABLE_PROGRESS_COLUMN) return {};
  auto* bar = qobject_cast<QProgressBar*>(t->cellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1));
  return bar ? bar->text() : QString();
}

int QtPanel::CpuProgress(int row) const {
  QTableWidget* t = Table(PanelOfResource(kResMain), MAIN_CPU_TABLE);
  if (!t || row < 1 || row > t->rowCount() || t->columnCount() < CPU_TABLE_PROGRESS_COLUMN) return -1;
  auto* bar = qobject_cast<QProgressBar*>(t->cellWidget(row - 1, CPU_TABLE_PROGRESS_COLUMN - 1));
  return bar ? bar->value() : -1;
}

QString QtPanel::WindowTitle(const std::string& title) {
  // A box without a title of its own still says which program it belongs to.
  return title.empty() ? QStringLiteral("Tessarin-II") : Q(title);
}

QWidget* QtPanel::PopupParent() const {
  // A dimmed window would dim its pop-up too; such a pop-up stands alone.
  QWidget* active = QApplication::activeWindow();
  return (active && active->isVisible() && active->isEnabled()) ? active : nullptr;
}

int QtPanel::ConfirmPopup(const std::string& title, const std::string& message) {
  popups.push_back({QtShownPopup::Confirm, title, message, {}});
  if (scriptedPopups) {
    if (confirmAnswers.empty()) return 0;
    const int a = confirmAnswers.front();
    confirmAnswers.pop_front();
    return a;
  }
  QMessageBox box(QMessageBox::Question, WindowTitle(title), Q(message), QMessageBox::Yes | QMessageBox::No,
                  PopupParent());
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Yes ? 1 : 0;
}

int QtPanel::ConfirmPopupDefaultNo(const std::string& title, const std::string& message) {
  popups.push_back({QtShownPopup::Confirm, title, message, {}, true});
  if (scriptedPopups) {
    if (confirmAnswers.empty()) return 0;
    const int a = confirmAnswers.front();
    confirmAnswers.pop_front();
    return a;
  }
  QMessageBox box(QMessageBox::Warning, WindowTitle(title), Q(message), QMessageBox::Yes | QMessageBox::No,
                  PopupParent());
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Yes ? 1 : 0;
}

int QtPanel::MessagePopup(const std::string& title, const std::string& message) {
  popups.push_back({QtShownPopup::Message, title, message, {}});
  if (scriptedPopups) return 0;
  QMessageBox box(QMessageBox::NoIcon, WindowTitle(title), Q(message), QMessageBox::Ok, PopupParent());
  box.setTextFormat(Qt::PlainText);  // texts are data: no markup is interpreted
  box.setWindowModality(Qt::ApplicationModal);
  // Messages are laid out in columns with blanks (the settings help): a fixed-width font keeps them aligned.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  box.exec();
  return 0;
}

FileSelectResult QtPanel::FileSelectPopup(const FileSelectRequest& request) {
  popups.push_back({QtShownPopup::FileSelect, request.title, {}, request});
  const QString suffix = RestrictedSuffix(request);
  const bool save = request.mode == FileSelectMode::Save;
  FileSelectResult result;
  if (scriptedPopups) {
    if (fileAnswers.empty()) return {};
    result = fileAnswers.front();
    fileAnswers.pop_front();
  } else {
    QString title = Q(request.title);
    if (title.isEmpty()) title = save ? QStringLiteral("Save") : QStringLiteral("Open");

    QStringList filters;
    const QString pattern = CaseFreePatterns(request.defaultPattern);
    if (!pattern.isEmpty()) filters << QStringLiteral("%1 (%2)").arg(Q(request.defaultPattern), pattern);
    if (!request.restrictExtension) {
      const QString types = CaseFreePatterns(request.fileTypes);
      if (!types.isEmpty()) filters << QStringLiteral("%1 (%2)").arg(Q(request.fileTypes), types);
      filters << QStringLiteral("All files (*)");
    }

    RestrictedFileDialog dialog(PopupParent(), title, StartFolder(request), suffix);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setNameFilters(filters);
    dialog.setViewMode(QFileDialog::Detail);
    // Wide enough for the name, size, type and date columns side by side.
    QSize size(kFileDialogWidth, kFileDialogHeight);
    if (const QScreen* screen = dialog.screen()) size = size.boundedTo(screen->availableGeometry().size());
    dialog.resize(size);
    // The name takes the room the others leave; size, type and date are as
    // wide as their texts, so that none is cut short.
    for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
      QHeaderView* header = view->header();
      header->setStretchLastSection(false);
      header->setSectionResizeMode(QHeaderView::ResizeToContents);
      header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    if (save) {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix.toLower());
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::ExistingFile);
      dialog.setOption(QFileDialog::ReadOnly, true);  // no new folders from the open box
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    const QString chosen = dialog.selectedFiles().constFirst();
    result.path = QFile::encodeName(chosen).toStdString();
    result.result = QFileInfo::exists(chosen) ? 1 : 2;
  }
  if (result.result == 0 || result.path.empty()) return {};
  // Whatever the box let through: a restricted box returns only names with its extension.
  const QString path = QFile::decodeName(QByteArray::fromStdString(result.path));
  if (!HasSuffix(path, suffix)) return {};
  (save ? lastSaveFolder_ : lastOpenFolder_) = QFileInfo(path).absolutePath();
  return result;
}

QString QtPanel::StartFolder(const FileSelectRequest& request) const {
  const bool save = request.mode == FileSelectMode::Save;
  const QString& last = save ? lastSaveFolder_ : lastOpenFolder_;
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  // The default directory is taken when it names a folder that exists; the
  // logic's relative "C" rarely does on this platform.
  const QString given = Q(request.defaultDirectory);
  if (!given.isEmpty() && QDir::isAbsolutePath(given) && QFileInfo(given).isDir()) return given;
  if (!save && !firmwareFolder.empty()) {
    const QString fw = Q(firmwareFolder);
    if (QFileInfo(fw).isDir()) return QFileInfo(fw).absoluteFilePath();
  }
  return QDir::currentPath();
}

void QtPanel::SetWaitCursor(bool on) {
  if (on == waitCursor_) return;
  waitCursor_ = on;
  if (on) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
  ApplyBusyDimming();
}

void QtPanel::SetTimerCallbacks(std::function<void()> mainTick, std::function<void()> textTick) {
  mainTick_ = std::move(mainTick);
  textTick_ = std::move(textTick);
  lastTickNs_ = clock_.nsecsElapsed();
  mainTimer_.start();
  textTimer_.start();
  Retime();
}

void QtPanel::SetTickHints(std::function<bool()> quiet, std::function<bool()> textWaiting) {
  quiet_ = std::move(quiet);
  textWaiting_ = std::move(textWaiting);
  Retime();
}

void QtPanel::Tick(const std::function<void()>& tick, long& counter) {
  // Timers tick between callbacks, never inside one: while a callback (or a
  // pop-up it shows) is running, a tick is skipped.
  if (depth_ > 0 || !tick) return;
  DepthGuard guard(depth_);
  tick();
  ++counter;
}

void QtPanel::OnMainTimer() {
  if (depth_ > 0) return;
  ++mainWakeUps;
  if (batching_) {
    CatchUpQuietTicks();
  } else {
    Tick(mainTick_, mainTicks);
    lastTickNs_ = clock_.nsecsElapsed();
  }
  Retime();
}

void QtPanel::OnTextTimer() {
  Tick(textTick_, textTicks);
  if (textWaiting_ && !textWaiting_()) textTimer_.stop();
}

void QtPanel::CatchUpQuietTicks() {
  if (!batching_ || depth_ > 0 || !mainTick_) return;
  constexpr qint64 kTickNs = qint64{kMainTickMs} * 1'000'000;
  const qint64 now = clock_.nsecsElapsed();
  // A quiet tick only advances the clock, so the ones missed are run now.
  while (lastTickNs_ + kTickNs <= now && quiet_ && quiet_()) {
    Tick(mainTick_, mainTicks);
    lastTickNs_ += kTickNs;
  }
  // Work began without passing a callback of ours (a call straight into the
  // logic): the rest is not made up, since those ticks would burst at a target.
  if (lastTickNs_ + kTickNs <= now) lastTickNs_ = now;
}

void QtPanel::Retime() {
  if (!mainTick_) return;
  const bool quiet = quiet_ && quiet_();
  if (quiet && !batching_) {
    batching_ = true;
    mainTimer_.setTimerType(Qt::CoarseTimer);
    mainTimer_.start(kIdleWakeMs);
  } else if (!quiet && batching_) {
    batching_ = false;
    mainTimer_.setTimerType(Qt::PreciseTimer);
    mainTimer_.start(kMainTickMs);
  }
  // Without the hint the text timer simply runs all the time.
  if (!textWaiting_ || textWaiting_()) {
    if (!textTimer_.isActive() && textTick_) textTimer_.start();
  } else if (textTimer_.isActive()) {
    textTimer_.stop();
  }
}

void QtPanel::RunUserInterface() {
  if (!quitRequested_) {
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  quitRequested_ = false;
}

void QtPanel::QuitUserInterface() {
  quitRequested_ = true;
  if (loop_) loop_->quit();
}

bool QtPanel::RenderPanel(int panel, const QString& pngPath) {
  QWidget* w = PanelWidget(panel);
  if (!w) return false;
  w->ensurePolished();
  return w->grab().save(pngPath, "PNG");
}

}  // namespace fwl
