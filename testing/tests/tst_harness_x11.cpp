// The harness gives an x11 test a real X server of its own: a key grabbed on the root
// window receives a key press injected through XTest.
#include <QTest>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <memory>

class TestHarnessX11 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void grabbedKeyReceivesAnInjectedPress()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "the harness sets DISPLAY for x11 tests");
        // xcb_disconnect closes the connection whenever the slot returns, a failed check included.
        std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, nullptr),
                                                                          &xcb_disconnect);
        QVERIFY(!xcb_connection_has_error(conn.get()));
        // The grab goes on the first screen's root window.
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root;

        // The keycode list ends with XCB_NO_SYMBOL and belongs to the caller, hence the free
        // before the symbol table is released.
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(conn.get());
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, XK_space);
        QVERIFY(codes && codes[0] != XCB_NO_SYMBOL);
        const xcb_keycode_t space = codes[0];
        free(codes);
        xcb_key_symbols_free(symbols);

        // X matches a grab's modifiers exactly, so space is grabbed only while Control and Shift
        // are both held and no other modifier is.
        const uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
        // The checked request with xcb_request_check reports a refused grab, such as a key another
        // client already holds, here rather than as a later error event.
        xcb_generic_error_t *error =
            xcb_request_check(conn.get(), xcb_grab_key_checked(conn.get(), 1, root, mods, space, XCB_GRAB_MODE_ASYNC,
                                                               XCB_GRAB_MODE_ASYNC));
        QVERIFY2(!error, "grab refused");

        xcb_key_symbols_t *lookup = xcb_key_symbols_alloc(conn.get());
        auto keycodeOf = [&](xcb_keysym_t sym) {
            xcb_keycode_t *c = xcb_key_symbols_get_keycode(lookup, sym);
            const xcb_keycode_t code = c ? c[0] : 0;
            free(c);
            return code;
        };
        const xcb_keycode_t ctrl = keycodeOf(XK_Control_L);
        const xcb_keycode_t shift = keycodeOf(XK_Shift_L);
        xcb_key_symbols_free(lookup);
        // The modifiers go down before space and come up after it, so the server's modifier state
        // holds both when the space press is generated.
        for (auto [type, code] : {std::pair{XCB_KEY_PRESS, ctrl},
                                  {XCB_KEY_PRESS, shift},
                                  {XCB_KEY_PRESS, space},
                                  {XCB_KEY_RELEASE, space},
                                  {XCB_KEY_RELEASE, shift},
                                  {XCB_KEY_RELEASE, ctrl}})
            xcb_test_fake_input(conn.get(), type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // Requests wait in xcb's output buffer until flushed; without this the fake presses might
        // not reach the server while the loop polls.
        xcb_flush(conn.get());

        bool pressed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pressed && std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(conn.get())) {
                // The high bit of response_type marks an event sent by another client, so it is
                // masked off before the type is compared.
                if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
                    // detail carries the keycode, and state carries the modifiers held at the time
                    // of the press.
                    pressed = key->detail == space && (key->state & mods) == mods;
                }
                free(event);
            }
            QTest::qWait(10);
        }
        QVERIFY(pressed);
    }
};

QTEST_GUILESS_MAIN(TestHarnessX11)
#include "tst_harness_x11.moc"
