/* A drop target for X drag and drop (XDND), as a DAW's timeline is one: a window that accepts any
 * drag offering "text/uri-list" and prints what it receives.
 *
 * usage: velko_xdnd_target X Y WIDTH HEIGHT
 *
 * Prints one line per event on standard output, flushed at once:
 *   ready WINDOW          the window is mapped and takes drops
 *   enter SOURCE          a drag came over it (SOURCE: the source's window)
 *   drop                  the drag was released over it
 *   uri-list LINE         each line of the dropped text/uri-list
 *   finished              the source was told the drop is done; the program then exits (status 0)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display* display;
static Window window;
static Atom xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndDrop, xdndFinished, xdndLeave, xdndSelection,
    xdndActionCopy, uriList, dropped;

static void sendToSource (Window source, Atom type, long l1, long l2, long l3, long l4)
{
    XEvent reply;
    memset (&reply, 0, sizeof reply);
    reply.xclient.type = ClientMessage;
    reply.xclient.display = display;
    reply.xclient.window = source;
    reply.xclient.message_type = type;
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = (long) window;
    reply.xclient.data.l[1] = l1;
    reply.xclient.data.l[2] = l2;
    reply.xclient.data.l[3] = l3;
    reply.xclient.data.l[4] = l4;
    XSendEvent (display, source, False, NoEventMask, &reply);
    XFlush (display);
}

static void printUriList (void)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;

    if (XGetWindowProperty (display, window, dropped, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data)
            != Success || data == NULL)
    {
        printf ("uri-list-missing\n");
        return;
    }

    for (char* line = strtok ((char*) data, "\r\n"); line != NULL; line = strtok (NULL, "\r\n"))
        printf ("uri-list %s\n", line);

    XFree (data);
}

int main (int argc, char** argv)
{
    if (argc != 5)
    {
        fprintf (stderr, "usage: velko_xdnd_target X Y WIDTH HEIGHT\n");
        return 2;
    }

    display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "velko_xdnd_target: no display\n");
        return 1;
    }

    setvbuf (stdout, NULL, _IOLBF, 0);

    window = XCreateSimpleWindow (display, DefaultRootWindow (display), atoi (argv[1]), atoi (argv[2]),
                                  (unsigned) atoi (argv[3]), (unsigned) atoi (argv[4]), 0, 0, 0x303030);
    XStoreName (display, window, "velko xdnd target");

    /* Placed where asked, whatever a window manager would prefer. */
    XSizeHints hints;
    memset (&hints, 0, sizeof hints);
    hints.flags = USPosition | USSize;
    hints.x = atoi (argv[1]);
    hints.y = atoi (argv[2]);
    XSetWMNormalHints (display, window, &hints);

    xdndAware = XInternAtom (display, "XdndAware", False);
    xdndEnter = XInternAtom (display, "XdndEnter", False);
    xdndPosition = XInternAtom (display, "XdndPosition", False);
    xdndStatus = XInternAtom (display, "XdndStatus", False);
    xdndDrop = XInternAtom (display, "XdndDrop", False);
    xdndFinished = XInternAtom (display, "XdndFinished", False);
    xdndLeave = XInternAtom (display, "XdndLeave", False);
    xdndSelection = XInternAtom (display, "XdndSelection", False);
    xdndActionCopy = XInternAtom (display, "XdndActionCopy", False);
    uriList = XInternAtom (display, "text/uri-list", False);
    dropped = XInternAtom (display, "VELKO_DROPPED", False);

    const long version = 5;
    XChangeProperty (display, window, xdndAware, XA_ATOM, 32, PropModeReplace, (const unsigned char*) &version, 1);
    XSelectInput (display, window, StructureNotifyMask);
    XMapRaised (display, window);

    Window source = None;

    for (;;)
    {
        XEvent event;
        XNextEvent (display, &event);

        if (event.type == MapNotify)
        {
            printf ("ready 0x%lx\n", (unsigned long) window);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndEnter)
        {
            source = (Window) event.xclient.data.l[0];
            printf ("enter 0x%lx\n", (unsigned long) source);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndPosition)
        {
            /* Accepted anywhere in the window, as a copy. */
            sendToSource ((Window) event.xclient.data.l[0], xdndStatus, 1, 0, 0, (long) xdndActionCopy);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndLeave)
        {
            printf ("leave\n");
        }
        else if (event.type == ClientMessage && event.xclient.message_type == xdndDrop)
        {
            source = (Window) event.xclient.data.l[0];
            printf ("drop\n");
            XConvertSelection (display, xdndSelection, uriList, dropped, window, (Time) event.xclient.data.l[2]);
        }
        else if (event.type == SelectionNotify)
        {
            if (event.xselection.property == None)
                printf ("uri-list-refused\n");
            else
                printUriList();

            sendToSource (source, xdndFinished, 1, (long) xdndActionCopy, 0, 0);
            printf ("finished\n");
            XCloseDisplay (display);
            return 0;
        }
    }
}
