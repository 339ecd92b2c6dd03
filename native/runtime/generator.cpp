// An iterator with the face of a generator expression: lazy, single pass,
// finished for good after it is exhausted or raised, and a traceback entry of
// its own for errors raised while producing an item.
#include "runtime/runtime.hpp"

#include <structmember.h>

namespace rt {
namespace {

// State behind one Python generator object, kept in C++ because its members need constructors and
// destructors. The finished flag only ever goes from false to true, while running is set and reset
// around each step.
struct GeneratorCore {
    ModulePtr module;
    std::string frame;
    int line;
    GeneratorStep next;
    Objects captures;  // declared with rt::captures, visited by the collector
    bool running = false;
    bool finished = false;
};

struct GeneratorObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* globals;  // the module's namespace, for as long as a step may run
    GeneratorCore* core;
};

// Captures are reported here because the collector cannot look inside C++ containers. The type is
// visited too, since each instance of a heap type owns a reference to it. The step itself is not
// visited, so Python objects hidden in its C++ state would make uncollectable cycles.
int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->globals);
    if (g->core) {
        for (const auto& c : g->core->captures) Py_VISIT(c.ptr());
    }
    return 0;
}

// Breaks cycles: the generator is finished, its step and captures dropped.
int gen_clear(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    Py_CLEAR(g->globals);
    if (g->core) {
        g->core->finished = true;
        // Step and captures move into locals, so their destructors run when this block ends, after
        // the core is already marked finished and emptied. Dropping a capture can run Python code
        // that calls back into this generator, and it then finds a finished one.
        GeneratorStep next = std::move(g->core->next);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        g->core->next = nullptr;
        Objects captures = std::move(g->core->captures);
        g->core->captures.clear();
    }
    return 0;
}

void gen_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    // Untracking comes first, so that a collection started by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    gen_clear(self);
    // The names outlive gen_clear because gen_repr still needs the qualname of a cleared
    // generator.
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    delete g->core;
    g->core = nullptr;
    // The type is read before the memory is freed, and its reference is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* gen_repr(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    return PyUnicode_FromFormat("<generator object %U at %p>", g->qualname, self);
}

PyObject* gen_iternext(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    GeneratorCore& core = *g->core;
    // NULL without an error set means StopIteration to the interpreter.
    if (core.finished) return nullptr;
    // Reached when a step, directly or through code it calls, asks this same generator for its
    // next item.
    if (core.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Held while the step runs, with the step itself.
    py::object running = py::reinterpret_borrow<py::object>(self);
    core.running = true;
    PyObject* result = nullptr;
    try {
        py::object item = core.next(core.captures);
        // Only a null object ends the iteration; None is an ordinary item. The release hands the
        // step's reference to the caller.
        if (item) result = item.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    core.running = false;
    // Exhaustion and a raised exception both arrive here without a result, and either one finishes
    // the generator for good.
    if (!result) {
        core.finished = true;
        add_traceback_frame(core.frame, core.module->file, core.line);
    }
    return result;
}

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(GeneratorObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GeneratorObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* generator_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
            {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
            {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
            {Py_tp_members, gen_members},
            {0, nullptr},
        };
        // The part before the dot becomes the type's __module__. Instantiation from Python is
        // disallowed because gen_iternext uses the core unchecked, and only make_generator fills
        // it in.
        static PyType_Spec type_spec = {
            "builtins.generator",
            sizeof(GeneratorObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            slots,
        };
        auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
        // Shown as <class 'generator'>, as the interpreter shows its own type.
        if (made) made->tp_name = "generator";
        return made;
    }();
    if (!type) throw py::error_already_set();
    return type;
}

}  // namespace

py::object make_generator(ModulePtr module, std::string name, std::string qualname,
                          std::string frame, int line, GeneratorStep next, Objects captures) {
    // The Python strings are made before the object is allocated: a throw here has nothing
    // half-built to undo.
    py::str name_obj(name), qualname_obj(qualname);
    // Must come before the module pointer is moved into the core.
    py::object globals = py::reinterpret_borrow<py::object>(module->globals);
    auto core = std::make_unique<GeneratorCore>();
    core->module = std::move(module);
    core->frame = std::move(frame);
    core->line = line;
    core->next = std::move(next);
    core->captures = std::move(captures);
    // The allocation leaves the fields below the object header uninitialised. From here on nothing
    // throws, and each field is set before tracking lets the collector traverse the object.
    auto* g = PyObject_GC_New(GeneratorObject, generator_type());
    if (!g) throw py::error_already_set();
    g->name = name_obj.release().ptr();
    g->qualname = qualname_obj.release().ptr();
    g->globals = globals.release().ptr();
    g->core = core.release();
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

}  // namespace rt
