import { useState } from "react";
import { Outlet } from "react-router-dom";
import { Dialog, DialogBackdrop, DialogPanel, TransitionChild } from "@headlessui/react";
import { Bars3Icon, XMarkIcon } from "@heroicons/react/24/outline";
import { Sidebar, type AppEntry } from "./Sidebar";

// From 1024 px the sidebar is fixed at the left; below that it is a modal drawer.
export function AppLayout({ apps }: { apps: AppEntry[] }) {
  const [drawerOpen, setDrawerOpen] = useState(false);

  return (
    <div className="min-h-screen bg-page font-sans text-ink">
      <Dialog open={drawerOpen} onClose={setDrawerOpen} className="relative z-50 lg:hidden">
        <DialogBackdrop
          transition
          className="fixed inset-0 bg-sidebar/80 transition-opacity duration-300 ease-linear data-[closed]:opacity-0"
        />
        <div className="fixed inset-0 flex">
          <DialogPanel
            transition
            className="relative mr-16 flex w-full max-w-xs flex-1 transform transition duration-300 ease-in-out data-[closed]:-translate-x-full"
          >
            <TransitionChild>
              <div className="absolute left-full top-0 flex w-16 justify-center pt-5 duration-300 ease-in-out data-[closed]:opacity-0">
                <button type="button" onClick={() => setDrawerOpen(false)} className="-m-2.5 p-2.5">
                  <span className="sr-only">Close sidebar</span>
                  <XMarkIcon aria-hidden="true" className="h-6 w-6 text-ink" />
                </button>
              </div>
            </TransitionChild>
            <Sidebar apps={apps} />
          </DialogPanel>
        </div>
      </Dialog>

      <div className="hidden lg:fixed lg:inset-y-0 lg:z-40 lg:flex lg:w-72 lg:flex-col" data-testid="fixed-sidebar">
        <Sidebar apps={apps} />
      </div>

      <div data-sticky-bar className="sticky top-0 z-40 flex items-center gap-x-6 border-b border-edge bg-page px-4 py-4 sm:px-6 lg:hidden">
        <button type="button" onClick={() => setDrawerOpen(true)} className="-m-2.5 p-2.5 text-ink-secondary">
          <span className="sr-only">Open sidebar</span>
          <Bars3Icon aria-hidden="true" className="h-6 w-6" />
        </button>
      </div>

      <main className="lg:pl-72 lg:py-10">
        <div className="px-4 sm:px-6 lg:px-8">
          <Outlet />
        </div>
      </main>
    </div>
  );
}
